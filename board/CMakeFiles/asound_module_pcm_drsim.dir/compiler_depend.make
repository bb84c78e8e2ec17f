# Empty compiler generated dependencies file for asound_module_pcm_drsim.
# This may be replaced when dependencies are built.
