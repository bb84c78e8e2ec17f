# Empty dependencies file for dr_record_bench.
# This may be replaced when dependencies are built.
