# Build step: turns the stripped core service executable into an assembler file that carries its
# bytes (.incbin), its size and its SHA-256, so `tavik` holds the core without a giant C array.
# Usage: cmake -DIN=<stripped tavik-core> -DOUT=<file.S> -P embedded.cmake
file(SHA256 "${IN}" hash)
file(SIZE "${IN}" size)
file(WRITE "${OUT}.tmp" "\
  .section .rodata.tavik_embedded,\"a\",@progbits
  .balign 64
  .globl tavik_embedded_core_data
  .type tavik_embedded_core_data, @object
tavik_embedded_core_data:
  .incbin \"${IN}\"
  .size tavik_embedded_core_data, . - tavik_embedded_core_data
  .balign 8
  .globl tavik_embedded_core_size
  .type tavik_embedded_core_size, @object
tavik_embedded_core_size:
  .quad ${size}
  .size tavik_embedded_core_size, 8
  .globl tavik_embedded_core_sha256
  .type tavik_embedded_core_sha256, @object
tavik_embedded_core_sha256:
  .ascii \"${hash}\"
  .byte 0
  .size tavik_embedded_core_sha256, 65
  .section .note.GNU-stack,\"\",@progbits
")
file(RENAME "${OUT}.tmp" "${OUT}")
