# Empty dependencies file for dr_events_bench.
# This may be replaced when dependencies are built.
