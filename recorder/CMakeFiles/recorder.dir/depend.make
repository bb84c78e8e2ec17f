# Empty dependencies file for recorder.
# This may be replaced when dependencies are built.
