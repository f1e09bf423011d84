#pragma once

#include <gst/gst.h>

// One GStreamer element of a pipeline. The element belongs to the bin the
// pipeline adds it to, so this wrapper releases nothing; subclasses add their
// own state.
//
//   class Queue : public Element {
//   public:
//       explicit Queue(const char* name) { make("queue", name); }
//   };
class Element {
public:
    Element() = default;
    virtual ~Element() = default;
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    // Makes the element from its factory. A missing factory logs "Invalid
    // element type <factory> name <name>" and ends the program: a pipeline
    // without its plugin cannot run.
    void make(const char* factory, const char* name);

    GstElement* element() const { return mElem; }

protected:
    GstElement* mElem = nullptr;
};

// An element made from a gst-launch description. A parse error is logged
// ("Error while parsing source bin description:" and the message) and the
// bin the parser gave back is used all the same.
class GstParseBin : public Element {
public:
    GstParseBin(const char* description, bool ghostUnlinkedPads);
};

// Drops an element that no bin took (its reference is still floating); an
// element in a bin is left to the bin. For owners whose elements are made
// up front but added only in some modes.
void releaseUnparented(GstElement* element);
