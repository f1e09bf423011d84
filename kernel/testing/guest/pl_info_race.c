// SPDX-License-Identifier: GPL-2.0
/*
 * Reads brosca's "pl-info" over and over while a child process opens and
 * closes the capture device, so reads meet runtimes being set up and torn
 * down. Every read must be empty or one line describing a buffer: none yet
 * (address and size 0) or a 64 KiB aligned one of at most 552960 bytes;
 * anything else was read from a freed runtime. The kernel log is the
 * caller's to check.
 * Usage: pl_info_race PROC-FILE PCM-DEVICE ROUNDS
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static int line_ok(const char *text, ssize_t n)
{
	unsigned int addr, size, delta, ptr;

	if (n == 0)
		return 1;
	if (sscanf(text, "0x%8x %8u %8u 0x%8x", &addr, &size, &delta, &ptr) !=
	    4)
		return 0;
	if (!addr && !size)
		return 1;
	return addr % 65536 == 0 && size > 0 && size <= 552960 && delta <= size;
}

int main(int argc, char **argv)
{
	long reads = 0, bad = 0;
	char text[256];
	int rounds, i, fd, status;
	pid_t child;
	ssize_t n;

	if (argc != 4)
		return 2;
	rounds = atoi(argv[3]);
	child = fork();
	if (child < 0)
		return 2;
	if (child == 0) {
		for (i = 0; i < rounds; i++) {
			fd = open(argv[2], O_RDONLY | O_NONBLOCK);
			if (fd < 0) {
				perror(argv[2]);
				_exit(2);
			}
			close(fd);
		}
		_exit(0);
	}
	while (waitpid(child, &status, WNOHANG) == 0) {
		fd = open(argv[1], O_RDONLY);
		if (fd < 0) {
			perror(argv[1]);
			kill(child, SIGKILL);
			return 2;
		}
		n = read(fd, text, sizeof(text) - 1);
		close(fd);
		text[n > 0 ? n : 0] = '\0';
		reads++;
		if (n < 0 || !line_ok(text, n)) {
			if (bad++ < 5)
				printf("read %ld: '%s'\n", reads, text);
		}
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		printf("the opening process ended with status 0x%x\n", status);
		return 1;
	}
	if (bad) {
		printf("%ld of %ld reads were not a buffer's line\n", bad,
		       reads);
		return 1;
	}
	return 0;
}
