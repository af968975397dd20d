/* The TypeScript compiler as QuickJS bytecode (built from .deps/typescript by the build), placed
 * in the library's read-only data as it is: a C array of this size takes minutes to compile.
 * KIVO_TYPESCRIPT_BYTECODE names the file; the build passes it. */

/* C names carry the target's prefix: "_" on 32-bit Windows, nothing on ELF. */
#define KIVO_CONCAT2(a, b) a##b
#define KIVO_CONCAT(a, b) KIVO_CONCAT2(a, b)
#define KIVO_SYMBOL(name) KIVO_CONCAT(__USER_LABEL_PREFIX__, name)

#if defined(__ELF__)
  .section .rodata.kivo_typescript_bytecode, "a", @progbits
#else
  .section .rdata, "dr"
#endif
  .balign 16
  .globl KIVO_SYMBOL(kivo_typescript_bytecode)
  .globl KIVO_SYMBOL(kivo_typescript_bytecode_end)
#if defined(__ELF__)
  /* Not exported from the shared library; referenced without symbol interposition. */
  .hidden kivo_typescript_bytecode
  .hidden kivo_typescript_bytecode_end
  .type kivo_typescript_bytecode, @object
#endif
KIVO_SYMBOL(kivo_typescript_bytecode):
  .incbin KIVO_TYPESCRIPT_BYTECODE
KIVO_SYMBOL(kivo_typescript_bytecode_end):
#if defined(__ELF__)
  .size kivo_typescript_bytecode, kivo_typescript_bytecode_end - kivo_typescript_bytecode
  /* No executable stack needed. */
  .section .note.GNU-stack, "", @progbits
#endif
