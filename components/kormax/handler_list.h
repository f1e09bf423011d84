#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace Kormax {

// The objects that main builds one after another and tears down in exactly
// the reverse order: handlers and the threads they live on. A thread added
// before its handler therefore outlives it.
//
//   HandlerList handlers;
//   DispatcherThread& thread = handlers.add<DispatcherThread>(nullptr);
//   auto& tz = handlers.add<Time::TimezoneHandler>(router, &thread.dispatcher());
class HandlerList {
public:
    HandlerList() = default;
    ~HandlerList()
    {
        while (!mItems.empty())
            mItems.pop_back();
    }
    HandlerList(const HandlerList&) = delete;
    HandlerList& operator=(const HandlerList&) = delete;

    template <class T, class... Args>
    T& add(Args&&... args)
    {
        auto item = std::make_unique<Item<T>>(std::forward<Args>(args)...);
        T& object = item->object;
        mItems.push_back(std::move(item));
        return object;
    }

private:
    struct ItemBase {
        virtual ~ItemBase() = default;
    };
    template <class T>
    struct Item : ItemBase {
        template <class... Args>
        explicit Item(Args&&... args)
            : object(std::forward<Args>(args)...)
        { }
        T object;
    };

    std::vector<std::unique_ptr<ItemBase>> mItems;
};

} // namespace Kormax
