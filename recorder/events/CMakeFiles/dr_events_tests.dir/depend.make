# Empty dependencies file for dr_events_tests.
# This may be replaced when dependencies are built.
