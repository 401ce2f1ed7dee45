#include "platform/events/Event.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using Toskel::Toskel_Event::Event1;
using Toskel::Toskel_Event::Event2;

namespace {

using Log = std::vector<std::string>;
using Ev2 = Event2<int, int>;

// A subscriber that records its calls and can run an action inside a raise.
struct Handler {
    std::string name;
    Log* log;
    std::function<void()> action;

    void On(int a, int b) {
        log->push_back(name + ":" + std::to_string(a) + "," + std::to_string(b));
        if (action) action();
    }
    void Other(int, int) { log->push_back(name + ":other"); }
};

TEST(Event, RaisesInSubscriptionOrderWithArguments) {
    Log log;
    Handler a{"a", &log, {}}, b{"b", &log, {}};
    Ev2 e;
    e.Subscribe(&b, &Handler::On);
    e.Subscribe(&a, &Handler::On);
    e.Raise(1, 2);
    EXPECT_EQ(log, (Log{"b:1,2", "a:1,2"}));

    Event1<const std::string&> one;
    struct Sink {
        std::string got;
        void On(const std::string& s) { got = s; }
    } sink;
    one.Subscribe(&sink, &Sink::On);
    one.Raise("text");
    EXPECT_EQ(sink.got, "text");
}

TEST(Event, DuplicatesRunTwiceAndUnsubscribeRemovesFirstOnly) {
    Log log;
    Handler a{"a", &log, {}}, b{"b", &log, {}};
    Ev2 e;
    e.Subscribe(&a, &Handler::On);
    e.Subscribe(&b, &Handler::On);
    e.Subscribe(&a, &Handler::On);
    e.Raise(0, 0);
    EXPECT_EQ(log, (Log{"a:0,0", "b:0,0", "a:0,0"}));

    EXPECT_TRUE(e.Unsubscribe(&a, &Handler::On));
    log.clear();
    e.Raise(0, 0);
    // the first of the two was removed: b now comes first
    EXPECT_EQ(log, (Log{"b:0,0", "a:0,0"}));
}

TEST(Event, UnsubscribeMatchesObjectAndMemberExactly) {
    Log log;
    Handler a{"a", &log, {}}, b{"b", &log, {}};
    Ev2 e;
    e.Subscribe(&a, &Handler::On);
    EXPECT_FALSE(e.Unsubscribe(&b, &Handler::On));    // same member, other object
    EXPECT_FALSE(e.Unsubscribe(&a, &Handler::Other)); // same object, other member
    EXPECT_EQ(e.Count(), 1u);
    EXPECT_TRUE(e.Unsubscribe(&a, &Handler::On));
    EXPECT_FALSE(e.Unsubscribe(&a, &Handler::On));
    e.Raise(1, 1);  // empty: nothing happens
    EXPECT_TRUE(log.empty());
}

TEST(Event, ChangesDuringRaiseFollowTheSnapshotRules) {
    Log log;
    Ev2 e;
    Handler a{"a", &log, {}}, b{"b", &log, {}}, c{"c", &log, {}}, d{"d", &log, {}};

    // a removes b before b's turn; c removes itself; d is added by a.
    a.action = [&] {
        e.Unsubscribe(&b, &Handler::On);
        e.Subscribe(&d, &Handler::On);
    };
    c.action = [&] { e.Unsubscribe(&c, &Handler::On); };
    e.Subscribe(&a, &Handler::On);
    e.Subscribe(&b, &Handler::On);
    e.Subscribe(&c, &Handler::On);
    Handler tail{"tail", &log, {}};
    e.Subscribe(&tail, &Handler::On);

    e.Raise(1, 0);
    EXPECT_EQ(log, (Log{"a:1,0", "c:1,0", "tail:1,0"}));

    log.clear();
    a.action = nullptr;
    e.Raise(2, 0);
    EXPECT_EQ(log, (Log{"a:2,0", "tail:2,0", "d:2,0"}));
}

TEST(Event, RemovedThenResubscribedDuringRaiseIsNotCalledInIt) {
    // A handler removes the next subscription and subscribes the same pair
    // again: the new subscription belongs to the next raise only, even if the
    // allocator hands it the removed record's address.
    Log log;
    Ev2 e;
    Handler a{"a", &log, {}}, b{"b", &log, {}};
    a.action = [&] {
        for (int i = 0; i < 8; ++i) {
            e.Unsubscribe(&b, &Handler::On);
            e.Subscribe(&b, &Handler::On);
        }
    };
    e.Subscribe(&a, &Handler::On);
    e.Subscribe(&b, &Handler::On);
    e.Raise(1, 1);
    EXPECT_EQ(log, (Log{"a:1,1"}));
}

TEST(Event, DestroyedByItsHandlerStopsTheRaise) {
    Log log;
    auto e = std::make_unique<Ev2>();
    Handler a{"a", &log, {}}, b{"b", &log, {}};
    a.action = [&] { e.reset(); };
    e->Subscribe(&a, &Handler::On);
    e->Subscribe(&b, &Handler::On);
    e->Raise(5, 5);
    EXPECT_EQ(log, (Log{"a:5,5"}));
    EXPECT_EQ(e, nullptr);
}

TEST(Event, NestedRaiseAndHandlerExceptions) {
    Log log;
    Ev2 e;
    Handler a{"a", &log, {}}, b{"b", &log, {}};
    int depth = 0;
    a.action = [&] {
        if (depth++ == 0) e.Raise(9, 9);
    };
    e.Subscribe(&a, &Handler::On);
    e.Subscribe(&b, &Handler::On);
    e.Raise(1, 1);
    EXPECT_EQ(log, (Log{"a:1,1", "a:9,9", "b:9,9", "b:1,1"}));

    log.clear();
    a.action = [] { throw std::runtime_error("boom"); };
    EXPECT_THROW(e.Raise(2, 2), std::runtime_error);
    EXPECT_EQ(log, (Log{"a:2,2"}));  // the rest of that raise is skipped

    // The event is still usable after the exception.
    a.action = nullptr;
    log.clear();
    e.Raise(3, 3);
    EXPECT_EQ(log, (Log{"a:3,3", "b:3,3"}));
}

TEST(Event, BindingsCloneAndCompareByValue) {
    using Toskel::Toskel_Event::MemberFuncBase;
    Log log;
    Handler a{"a", &log, {}}, b{"b", &log, {}};
    Ev2::MemberFunc<Handler, void (Handler::*)(int, int)> bound(&a, &Handler::On);
    std::unique_ptr<MemberFuncBase> copy(bound.Clone());
    EXPECT_TRUE(copy->Equals(bound));
    EXPECT_TRUE(bound.Equals(*copy));
    Ev2::MemberFunc<Handler, void (Handler::*)(int, int)> other(&b, &Handler::On);
    EXPECT_FALSE(copy->Equals(other));
}

}  // namespace
