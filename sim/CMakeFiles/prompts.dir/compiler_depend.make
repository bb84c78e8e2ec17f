# Empty custom commands generated dependencies file for prompts.
# This may be replaced when dependencies are built.
