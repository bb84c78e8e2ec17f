# Empty dependencies file for dr_sensors.
# This may be replaced when dependencies are built.
