/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the guest's check programs share: one PASS or FAIL line per check,
 * in the form the guest's check script counts, and the kernel log.
 */
#ifndef _GUEST_CHECK_H
#define _GUEST_CHECK_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

/* The module named in every line; set by main(). */
static const char *check_module;
/* Set by the first failure; main() returns it. */
static int check_failed;

/* Prints the check's line; a failure gets the reason on the next line. */
static int report(const char *name, int ok, const char *fmt, ...)
{
	va_list ap;

	printf("%s %s: %s\n", ok ? "PASS" : "FAIL", check_module, name);
	if (!ok) {
		check_failed = 1;
		printf("    ");
		va_start(ap, fmt);
		vprintf(fmt, ap);
		va_end(ap);
		printf("\n");
	}
	fflush(stdout);
	return ok;
}

static void klog_clear(void)
{
	if (system("dmesg -c >/dev/null"))
		exit(2);
}

/* How many lines of the kernel log hold the text (-1 when unreadable). */
static int klog_count(const char *text)
{
	char cmd[256];
	FILE *p;
	int n = -1;

	snprintf(cmd, sizeof(cmd), "dmesg | grep -cF -- \"%s\"", text);
	p = popen(cmd, "r");
	if (!p || fscanf(p, "%d", &n) != 1)
		n = -1;
	if (p)
		pclose(p);
	return n;
}

#endif /* _GUEST_CHECK_H */
