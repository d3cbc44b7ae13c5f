#pragma once
// An ordered list of callbacks: an object with one of its member functions,
// or a plain function. Invoking calls every callback in the order they were
// added. Adding, removing and invoking may happen from any thread; callbacks
// run with no lock of the list held, so a callback may remove itself.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace Corvanta::Common {

template <typename Signature>
class Delegate;

template <typename... Args>
class Delegate<void(Args...)> {
public:
    class Wrapper {
    public:
        virtual ~Wrapper() = default;
        virtual void invoke(Args... args) = 0;
        // Same target: same object and member function, or same function.
        virtual bool same(const Wrapper& other) const = 0;
    };

    template <typename T>
    class WrapperMethod final : public Wrapper {
    public:
        using Method = void (T::*)(Args...);
        WrapperMethod(T* object, Method method) : object_(object), method_(method) {}
        void invoke(Args... args) override { (object_->*method_)(args...); }
        bool same(const Wrapper& other) const override
        {
            const auto* o = dynamic_cast<const WrapperMethod*>(&other);
            return o && o->object_ == object_ && o->method_ == method_;
        }

    private:
        T* object_;
        Method method_;
    };

    class WrapperFunction final : public Wrapper {
    public:
        using Function = void (*)(Args...);
        explicit WrapperFunction(Function function) : function_(function) {}
        void invoke(Args... args) override { function_(args...); }
        bool same(const Wrapper& other) const override
        {
            const auto* o = dynamic_cast<const WrapperFunction*>(&other);
            return o && o->function_ == function_;
        }

    private:
        Function function_;
    };

    template <typename T>
    void add(T* object, void (T::*method)(Args...))
    {
        append(std::make_shared<WrapperMethod<T>>(object, method));
    }
    void add(void (*function)(Args...)) { append(std::make_shared<WrapperFunction>(function)); }

    // Removes the first callback with this target; false when there was none.
    template <typename T>
    bool remove(T* object, void (T::*method)(Args...))
    {
        return erase(WrapperMethod<T>(object, method));
    }
    bool remove(void (*function)(Args...)) { return erase(WrapperFunction(function)); }

    void operator()(Args... args) const
    {
        std::vector<std::shared_ptr<Wrapper>> snapshot;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            snapshot = wrappers_;
        }
        for (const auto& wrapper : snapshot)
            wrapper->invoke(args...);
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return wrappers_.size();
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wrappers_.clear();
    }

private:
    void append(std::shared_ptr<Wrapper> wrapper)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wrappers_.push_back(std::move(wrapper));
    }

    bool erase(const Wrapper& target)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = std::find_if(wrappers_.begin(), wrappers_.end(),
                                     [&target](const std::shared_ptr<Wrapper>& w) { return w->same(target); });
        if (it == wrappers_.end())
            return false;
        wrappers_.erase(it);
        return true;
    }

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Wrapper>> wrappers_;
};

} // namespace Corvanta::Common
