# Writes a C++ file holding the assembly of lazily bound functions (x86-64, System V): for each function a
# hidden symbol of that name whose first call opens the library holding it and looks the
# function up (kestrun_lazy_bind in src/platform/dynamic_library_linux.cpp), every call
# after that one indirect jump. A module linked with these instead of the libraries
# themselves loads each library only when it first calls into it.
#
#   cmake -DOUTPUT=stubs.cpp -DARCHIVE=libcore.a -DLIBRARIES="/usr/lib/.../libcurl.so;..." -P lazy_stubs.cmake
#     every function ARCHIVE leaves undefined that one of LIBRARIES exports
#   cmake -DOUTPUT=stubs.cpp -DSONAME=libz.so.1 -DSYMBOLS="crc32;gzopen" -P lazy_stubs.cmake
#     the functions named, from the library named
#
# Only functions can be bound so: a variable taken from one of the libraries stops the build.
cmake_minimum_required(VERSION 3.25)

function(read_command out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE code ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "lazy_stubs: ${ARGN} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(stub_symbols)   # in order
set(stub_sonames)   # the library of each, same order

if(DEFINED SONAME)
  foreach(symbol IN LISTS SYMBOLS)
    list(APPEND stub_symbols ${symbol})
    list(APPEND stub_sonames ${SONAME})
  endforeach()
else()
  read_command(undefined nm -u --format=posix ${ARCHIVE})
  string(REGEX MATCHALL "[^\n]+" undefined_lines "${undefined}")
  set(wanted)
  foreach(line IN LISTS undefined_lines)
    if(line MATCHES "^([^ :]+) U")
      list(APPEND wanted ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES wanted)
  foreach(library IN LISTS LIBRARIES)
    read_command(header objdump -p ${library})
    if(NOT header MATCHES "SONAME +([^\n ]+)")
      message(FATAL_ERROR "lazy_stubs: ${library} has no SONAME")
    endif()
    set(soname ${CMAKE_MATCH_1})
    read_command(exports nm -D --defined-only --format=posix ${library})
    string(REGEX MATCHALL "[^\n]+" export_lines "${exports}")
    foreach(line IN LISTS export_lines)
      if(NOT line MATCHES "^([^ @]+)(@[^ ]*)? ([A-Za-z]) ")
        continue()
      endif()
      set(symbol ${CMAKE_MATCH_1})
      set(kind ${CMAKE_MATCH_3})
      if(NOT symbol IN_LIST wanted OR symbol IN_LIST stub_symbols)
        continue()
      endif()
      if(NOT kind MATCHES "^[TtWi]$")
        message(FATAL_ERROR "lazy_stubs: ${symbol} of ${soname} is not a function; link ${soname} directly")
      endif()
      list(APPEND stub_symbols ${symbol})
      list(APPEND stub_sonames ${soname})
    endforeach()
  endforeach()
endif()

set(text "")
# The shared path of every first call: the argument registers kept, the function bound,
# then a jump to it as if it had been called directly.
string(APPEND text [=[
	.text
	.p2align 4
.Lkestrun_lazy_common:
	pushq %rbp
	movq %rsp, %rbp
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %r8
	pushq %r9
	pushq %rax
	pushq %r11
	subq $128, %rsp
	movdqu %xmm0, 0(%rsp)
	movdqu %xmm1, 16(%rsp)
	movdqu %xmm2, 32(%rsp)
	movdqu %xmm3, 48(%rsp)
	movdqu %xmm4, 64(%rsp)
	movdqu %xmm5, 80(%rsp)
	movdqu %xmm6, 96(%rsp)
	movdqu %xmm7, 112(%rsp)
	movq %r11, %rdi
	call kestrun_lazy_bind@PLT
	movq %rax, %r11
	movdqu 0(%rsp), %xmm0
	movdqu 16(%rsp), %xmm1
	movdqu 32(%rsp), %xmm2
	movdqu 48(%rsp), %xmm3
	movdqu 64(%rsp), %xmm4
	movdqu 80(%rsp), %xmm5
	movdqu 96(%rsp), %xmm6
	movdqu 112(%rsp), %xmm7
	addq $136, %rsp
	popq %rax
	popq %r9
	popq %r8
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	popq %rbp
	jmp *%r11
]=])

list(LENGTH stub_symbols count)
set(sonames ${stub_sonames})
list(REMOVE_DUPLICATES sonames)
set(data "\t.section .data.rel.ro,\"aw\"\n\t.p2align 3\n")
set(slots "\t.data\n\t.p2align 3\n")
set(names "\t.section .rodata.str1.1,\"aMS\",@progbits,1\n")
set(index 0)
foreach(soname IN LISTS sonames)
  string(APPEND names ".Lkestrun_lazy_library_${index}:\n\t.asciz \"${soname}\"\n")
  math(EXPR index "${index} + 1")
endforeach()
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET stub_symbols ${i} symbol)
    list(GET stub_sonames ${i} soname)
    list(FIND sonames ${soname} library)
    string(APPEND text "\t.globl ${symbol}\n\t.hidden ${symbol}\n\t.type ${symbol}, @function\n\t.p2align 4\n")
    string(APPEND text "${symbol}:\n\tjmp *.Lkestrun_lazy_slot_${i}(%rip)\n")
    string(APPEND text ".Lkestrun_lazy_first_${i}:\n\tleaq .Lkestrun_lazy_entry_${i}(%rip), %r11\n")
    string(APPEND text "\tjmp .Lkestrun_lazy_common\n\t.size ${symbol}, .-${symbol}\n")
    # The entry kestrun_lazy_bind reads: the slot to fill, the library, the name.
    string(APPEND data ".Lkestrun_lazy_entry_${i}:\n\t.quad .Lkestrun_lazy_slot_${i}\n")
    string(APPEND data "\t.quad .Lkestrun_lazy_library_${library}\n\t.quad .Lkestrun_lazy_name_${i}\n")
    string(APPEND slots ".Lkestrun_lazy_slot_${i}:\n\t.quad .Lkestrun_lazy_first_${i}\n")
    string(APPEND names ".Lkestrun_lazy_name_${i}:\n\t.asciz \"${symbol}\"\n")
  endforeach()
endif()
string(APPEND text "${data}${slots}${names}\t.text\n")
file(WRITE ${OUTPUT} "// Generated by tools/lazy_stubs.cmake. Do not edit.\n__asm__(R\"kestrun_asm(\n${text})kestrun_asm\");\n")
