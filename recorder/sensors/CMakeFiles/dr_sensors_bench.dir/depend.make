# Empty dependencies file for dr_sensors_bench.
# This may be replaced when dependencies are built.
