# Empty compiler generated dependencies file for dr_storage_tests.
# This may be replaced when dependencies are built.
