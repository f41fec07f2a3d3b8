// The gate as the DataRead handler sees it, for the handler's tests: `waiting` deliveries behind
// the current one (`ready`: whether the next is parsed already; unset, as many as wait); every hold
// of an answer and every task for later is recorded, and a held answer that is dropped unreleased
// counts as released (as the gate answers it then).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "intake/DeliveryQueue.h"

class RecordingQueue : public DeliveryQueue {
public:
    struct Answer {
        bool released = false;
        std::optional<int32_t> result;  // the replacement result, if any
    };

    int waiting = 0;
    std::optional<bool> ready;
    std::vector<std::shared_ptr<Answer>> holds;
    std::vector<std::function<void()>> later;

    bool MoreWaiting() override { return waiting > 0; }
    bool NextReady() override { return ready.value_or(MoreWaiting()); }
    std::unique_ptr<Hold> HoldAnswer() override {
        holds.push_back(std::make_shared<Answer>());
        return std::make_unique<RecordedHold>(holds.back());
    }
    void Later(std::function<void()> task) override { later.push_back(std::move(task)); }

    void RunLater() {
        auto tasks = std::move(later);
        later.clear();
        for (auto& task : tasks) task();
    }
    int Released() const {
        int count = 0;
        for (const auto& answer : holds) count += answer->released;
        return count;
    }

private:
    class RecordedHold : public Hold {
    public:
        explicit RecordedHold(std::shared_ptr<Answer> answer) : m_answer(std::move(answer)) {}
        ~RecordedHold() override {
            if (!m_answer->released) m_answer->released = true;
        }
        void Release(std::optional<int32_t> result) override {
            EXPECT_FALSE(m_answer->released) << "released twice";
            m_answer->released = true;
            m_answer->result = result;
        }

    private:
        std::shared_ptr<Answer> m_answer;
    };
};
