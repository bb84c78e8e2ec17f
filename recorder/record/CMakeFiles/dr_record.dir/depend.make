# Empty dependencies file for dr_record.
# This may be replaced when dependencies are built.
