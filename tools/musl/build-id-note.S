/* An empty GNU build-ID note of 20 bytes (a SHA-1), for zig-compile's
   shared library links; set-build-id fills it in and gives its section the
   usual name, .note.gnu.build-id, which lld drops from its input. */
	.section .note.router-build-id, "a", %note
	.p2align 2
	.long 4		/* name size */
	.long 20	/* ID size */
	.long 3		/* NT_GNU_BUILD_ID */
	.asciz "GNU"
	.fill 20, 1, 0
