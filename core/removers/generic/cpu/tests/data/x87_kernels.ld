/* One flat image: the entry first, then code and read-only data. */
OUTPUT_FORMAT(binary)
SECTIONS {
  .text : {
    *(.text.entry)
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
  }
  /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) *(.bss*) *(COMMON) *(.got*) *(.plt*) }
}
