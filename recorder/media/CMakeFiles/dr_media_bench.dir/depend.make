# Empty dependencies file for dr_media_bench.
# This may be replaced when dependencies are built.
