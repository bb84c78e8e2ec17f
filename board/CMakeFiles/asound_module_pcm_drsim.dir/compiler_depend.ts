# CMAKE generated file: DO NOT EDIT!
# Timestamp file for compiler generated dependencies management for asound_module_pcm_drsim.
