/* The ELF link of a target whose images cmake/elf-to-pe.py converts: linked at 0 with the first
   page left for the PE headers, so that an ELF address is the image's relative address; code,
   read-only data and data each on pages of their own; the dynamic-linking tables last, where the
   converter reads the relocations and leaves the rest out. */
SECTIONS {
  . = 0x1000;
  .text : { *(.text .text.*) }
  . = ALIGN(0x1000);
  .rdata : { *(.rodata .rodata.* .srodata .srodata.*) }
  . = ALIGN(0x1000);
  .data : {
    *(.data .data.* .sdata .sdata.*)
    *(.got .got.*)
    *(.sbss .sbss.* .bss .bss.* COMMON)
  }
  . = ALIGN(0x1000);
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .rela.dyn : { *(.rela.*) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) }
}
