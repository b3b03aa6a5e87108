# hardening.cmake - tolvern_harden(target): the flags Debian builds its
# packages with, for the program and the library it is made of: a stack
# protector, relocations made read-only and bound at start, a
# position-independent executable, and the C library's checked string and
# memory functions. The tests are left without them: the checked functions'
# unused-result warnings would only be noise there.

include(CheckPIESupported)
check_pie_supported()

function(tolvern_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE -fstack-protector-strong)
  # The checked functions need the optimiser; at -O0 (Debug, the sanitizer
  # build) the C library would only warn. -U first, in case the compiler
  # already defines another level.
  target_compile_options(${target} PRIVATE
                         "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
                         "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
  target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
endfunction()
