// SPDX-License-Identifier: GPL-2.0
/*
 * Reads a "pl-info" line with the scan format of the video pipeline's
 * audio/video sync and checks that its four values describe the capture
 * buffer: a 64 KiB aligned address, a size, a delta within it and a write
 * address inside the buffer. Usage: pl_info_check FILE
 */
#include <stdio.h>

int main(int argc, char **argv)
{
	unsigned int a = 0, d = 0;
	int b = 0, c = 0, n;
	char line[256];
	FILE *f;

	if (argc != 2)
		return 2;
	f = fopen(argv[1], "r");
	if (!f || !fgets(line, sizeof(line), f)) {
		printf("no line\n");
		return 1;
	}
	fclose(f);
	printf("line: %s", line);
	n = sscanf(line, "0x%8x %11d %11d 0x%8x", &a, &b, &c, &d);
	if (n != 4) {
		printf("scanned %d values\n", n);
		return 1;
	}
	if (a % 65536 || b <= 0 || c < 0 || c > b || d < a ||
	    d >= a + (unsigned int)b) {
		printf("values out of place: 0x%x %d %d 0x%x\n", a, b, c, d);
		return 1;
	}
	return 0;
}
