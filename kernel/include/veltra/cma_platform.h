/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Functions the device's platform kernel adds to the contiguous memory
 * allocator: the range an area may be placed in, moving or resizing an area,
 * and the platform's restrictions on areas.
 */
#ifndef _VELTRA_CMA_PLATFORM_H
#define _VELTRA_CMA_PLATFORM_H

#include <linux/cma.h>
#include <linux/types.h>

phys_addr_t cma_get_range_floor(struct cma *cma);
phys_addr_t cma_get_range_ceil(struct cma *cma);
int cma_resize_region(struct cma *cma, phys_addr_t start, phys_addr_t end);
int cma_restrict_region_apply(struct cma *cma);
int cma_area_disable(struct cma *cma, bool disable);

#endif /* _VELTRA_CMA_PLATFORM_H */
