file(REMOVE_RECURSE
  "CMakeFiles/asound_module_pcm_drsim.dir/alsa_sim/pcm_drsim.c.o"
  "CMakeFiles/asound_module_pcm_drsim.dir/alsa_sim/pcm_drsim.c.o.d"
  "libasound_module_pcm_drsim.pdb"
  "libasound_module_pcm_drsim.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang C)
  include(CMakeFiles/asound_module_pcm_drsim.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
