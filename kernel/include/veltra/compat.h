/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The few kernel interfaces that differ between the device's kernel (5.15)
 * and the Debian 12 kernel (6.1) the modules are tested on.
 */
#ifndef _VELTRA_COMPAT_H
#define _VELTRA_COMPAT_H

#include <linux/version.h>

/*
 * snd_pcm_set_managed_buffer_all() returns void up to 5.15 and an error from
 * 5.16 on; both forms give 0 or a negative errno here.
 */
#if KERNEL_VERSION(5, 16, 0) > LINUX_VERSION_CODE
#define veltra_set_managed_buffer_all(pcm, type, data, size, max)           \
	({                                                                  \
		snd_pcm_set_managed_buffer_all(pcm, type, data, size, max); \
		0;                                                          \
	})
#else
#define veltra_set_managed_buffer_all(pcm, type, data, size, max) \
	snd_pcm_set_managed_buffer_all(pcm, type, data, size, max)
#endif

/*
 * 5.15 exports the DMA-buffer core without a symbol namespace; importing
 * one there would only draw a modpost warning.
 */
#if KERNEL_VERSION(5, 16, 0) > LINUX_VERSION_CODE
#define VELTRA_IMPORT_DMA_BUF_NS()
#else
#define VELTRA_IMPORT_DMA_BUF_NS() MODULE_IMPORT_NS(DMA_BUF)
#endif

#endif /* _VELTRA_COMPAT_H */
