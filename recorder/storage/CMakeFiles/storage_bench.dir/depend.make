# Empty dependencies file for storage_bench.
# This may be replaced when dependencies are built.
