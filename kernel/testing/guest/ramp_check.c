// SPDX-License-Identifier: GPL-2.0
/*
 * Checks a WAV capture of the fake audio block: 48 kHz, 24-bit, the given
 * channel count and frame count, and samples that follow the block's ramp
 * (sample c of frame n is ((n << 4) | c) & 0xffffff) without a gap.
 * Usage: ramp_check FILE CHANNELS FRAMES
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint32_t le(const unsigned char *p, int n)
{
	uint32_t v = 0;

	while (n--)
		v = (v << 8) | p[n];
	return v;
}

int main(int argc, char **argv)
{
	static unsigned char buf[16 << 20];
	unsigned long channels, frames, i, c, n0, pos = 12, fmt = 0, data = 0;
	unsigned long data_len = 0;
	size_t len;
	FILE *f;

	if (argc != 4)
		return 2;
	channels = strtoul(argv[2], NULL, 0);
	frames = strtoul(argv[3], NULL, 0);
	f = fopen(argv[1], "rb");
	if (!f)
		return 2;
	len = fread(buf, 1, sizeof(buf), f);
	fclose(f);
	if (len < 12 || memcmp(buf, "RIFF", 4) || memcmp(buf + 8, "WAVE", 4)) {
		printf("not a WAV file\n");
		return 1;
	}
	while (pos + 8 <= len) {
		uint32_t size = le(buf + pos + 4, 4);

		if (!memcmp(buf + pos, "fmt ", 4))
			fmt = pos + 8;
		if (!memcmp(buf + pos, "data", 4)) {
			data = pos + 8;
			data_len = size;
			break;
		}
		pos += 8 + size + (size & 1);
	}
	if (!fmt || !data) {
		printf("no fmt or data chunk\n");
		return 1;
	}
	printf("format %u channels %u rate %u bits %u block %u data %lu\n",
	       le(buf + fmt, 2), le(buf + fmt + 2, 2), le(buf + fmt + 4, 4),
	       le(buf + fmt + 14, 2), le(buf + fmt + 12, 2), data_len);
	if (le(buf + fmt, 2) != 1 || le(buf + fmt + 2, 2) != channels ||
	    le(buf + fmt + 4, 4) != 48000 || le(buf + fmt + 14, 2) != 24 ||
	    le(buf + fmt + 12, 2) != channels * 3) {
		printf("unexpected format\n");
		return 1;
	}
	if (data_len != frames * channels * 3 || data + data_len > len) {
		printf("expected %lu frames\n", frames);
		return 1;
	}
	n0 = le(buf + data, 3) >> 4;
	for (i = 0; i < frames; i++) {
		for (c = 0; c < channels; c++) {
			uint32_t want = (((n0 + i) << 4) | c) & 0xffffff;
			uint32_t got =
				le(buf + data + (i * channels + c) * 3, 3);

			if (got != want) {
				printf("frame %lu channel %lu: 0x%06x, ramp says 0x%06x\n",
				       i, c, got, want);
				return 1;
			}
		}
	}
	printf("%lu frames follow the ramp from frame %lu\n", frames, n0);
	return 0;
}
