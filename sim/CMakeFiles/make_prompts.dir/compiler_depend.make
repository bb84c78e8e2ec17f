# Empty compiler generated dependencies file for make_prompts.
# This may be replaced when dependencies are built.
