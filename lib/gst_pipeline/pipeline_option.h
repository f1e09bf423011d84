#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One parsed command-line option, as the pipelines receive them.
class PipelineOption {
public:
    explicit PipelineOption(uint32_t id)
        : mId(id)
    { }
    virtual ~PipelineOption() = default;

    virtual uint32_t id() const { return mId; }

private:
    uint32_t mId;
};

// An option with its value; T is one of std::string, bool, unsigned int,
// std::array<unsigned int, 3> and std::array<int, 3>.
template <typename T>
class PipelineOptionValue : public PipelineOption {
public:
    PipelineOptionValue(uint32_t id, T value)
        : PipelineOption(id),
          mValue(std::move(value))
    { }

    const T& value() const { return mValue; }

private:
    T mValue;
};

using PipelineOptions = std::vector<std::shared_ptr<PipelineOption>>;

// The value of the first option with the id, when it holds a T; null when no
// option has the id or the first one holds another type (later options with
// the same id are not looked at).
template <typename T>
const T* getOptionValue(const PipelineOptions& options, uint32_t id)
{
    for (const auto& option : options) {
        if (option && option->id() == id) {
            const auto* typed = dynamic_cast<const PipelineOptionValue<T>*>(option.get());
            return typed ? &typed->value() : nullptr;
        }
    }
    return nullptr;
}
