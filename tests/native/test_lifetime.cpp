// Destroying a channel: the first release keeps the waiting messages, the second release
// destroys them, oldest first, on the thread that makes it.
#include "batch/channel/channel.hpp"
#include "harness.hpp"
#include "outcome_names.hpp"
#include "release_end.hpp"
#include "tracked.hpp"

#include <thread>
#include <vector>

using namespace tamblor;

// Plays one scenario for both release orders: wrap the ring, release one end on the test thread
// and the other on a helper thread, then compare the tracker's record with the expected ids and
// thread.
TEST_CASE(second_release_destroys_waiting_messages_oldest_first_on_its_thread) {
    enum class FirstRelease { receiver, sender };
    for (const FirstRelease first : {FirstRelease::receiver, FirstRelease::sender}) {
        // Declared before the channel so that it outlives it, since messages destroyed with the
        // channel report here.
        Tracker tracker;
        auto channel = make_channel<Tracked>(4);
        // Leave the ring wrapped: ids 2..5 wait, 4 and 5 in the slots that 0 and 1 left.
        int next_id = 0;
        auto offer_next = [&] {
            Tracked message = tracker.make(next_id++);
            REQUIRE(channel.sender.offer(message) == OfferOutcome::accepted);
        };
        for (int i = 0; i < 4; ++i) {
            offer_next();
        }
        for (int i = 0; i < 2; ++i) {
            Tracked out = Tracked::vacant();
            REQUIRE(channel.receiver.try_receive(out) == ReceiveOutcome::message);
        }
        offer_next();
        offer_next();
        // Ids 0 and 1 died with the locals that received them; unless their records are dropped,
        // the emptiness check after the first release fails.
        tracker.forget_destructions();

        Sender<Tracked> sender = std::move(channel.sender);
        Receiver<Tracked> receiver = std::move(channel.receiver);
        if (first == FirstRelease::receiver) {
            release_now(receiver);
        } else {
            release_now(sender);
        }
        // Six messages were made and two received, so four still wait.
        CHECK_EQ(tracker.live(), 4);
        CHECK(tracker.destructions().empty());

        std::thread::id releasing_thread;
        std::thread second_release([&] {
            releasing_thread = std::this_thread::get_id();
            if (first == FirstRelease::receiver) {
                release_now(sender);
            } else {
                release_now(receiver);
            }
        });
        // The join also makes the helper's write to `releasing_thread` visible to the checks
        // below.
        second_release.join();

        CHECK_EQ(tracker.live(), 0);
        // The wrap makes this order telling: walking the slots from index 0 would give 4, 5, 2, 3.
        CHECK(tracker.destroyed_ids() == (std::vector<int>{2, 3, 4, 5}));
        for (const Destruction& entry : tracker.destructions()) {
            CHECK(entry.thread == releasing_thread);
        }
    }
}
