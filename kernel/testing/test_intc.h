/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _VELTRA_TEST_INTC_H
#define _VELTRA_TEST_INTC_H

/* Raises line hwirq of the test interrupt controller; hard-irq context. */
void veltra_test_intc_raise(unsigned int hwirq);

#endif /* _VELTRA_TEST_INTC_H */
