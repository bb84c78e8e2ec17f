# Empty compiler generated dependencies file for dr_record_tests.
# This may be replaced when dependencies are built.
