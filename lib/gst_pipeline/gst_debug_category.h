#pragma once

#include <gst/gst.h>

// Makes a file's GStreamer debug category on its first use, safely from any
// thread:
//   GST_DEBUG_CATEGORY_STATIC(my_debug);
//   static gsize once = 0;
//   initDebugCategoryOnce(my_debug, once, "mycat", "My element");
inline void initDebugCategoryOnce(GstDebugCategory*& category, gsize& once, const char* name, const char* description)
{
    if (g_once_init_enter(&once)) {
        category = _gst_debug_category_new(name, 0, description);
        g_once_init_leave(&once, 1);
    }
}
