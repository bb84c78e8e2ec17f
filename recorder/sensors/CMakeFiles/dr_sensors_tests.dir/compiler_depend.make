# Empty compiler generated dependencies file for dr_sensors_tests.
# This may be replaced when dependencies are built.
