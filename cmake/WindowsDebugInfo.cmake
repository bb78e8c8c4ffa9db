# A PE file's DWARF sections are loaded sections: wine reads all of them into memory at every start
# of a program, which doubles the start of a 30 MB test program or of the tool. Each program keeps
# its debug information in PROGRAM.exe.debug beside it instead, found through a debug link.
foreach(language C CXX)
  set(CMAKE_${language}_LINK_EXECUTABLE
      "${CMAKE_${language}_LINK_EXECUTABLE}"
      "${CMAKE_OBJCOPY} --only-keep-debug <TARGET> <TARGET>.debug"
      "${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=<TARGET>.debug <TARGET>")
endforeach()
