file(REMOVE_RECURSE
  "CMakeFiles/prompts"
  "sound/beep.wav"
)

# Per-language clean rules from dependency scanning.
foreach(lang )
  include(CMakeFiles/prompts.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
