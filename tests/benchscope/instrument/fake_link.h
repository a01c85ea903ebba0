// A scripted instrument link: records every call in order and answers reads
// from queues the test fills.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "benchscope/instrument/device_link.h"

namespace bench::testing {

struct LinkEvent {
    enum Kind { Send, Reply, Pipe, Stop, Pause } kind;
    instrument::CommandHeader header;  // Send, and Pipe with a setup
    std::vector<uint8_t> payload;      // Send
    uint32_t size = 0;                 // Reply/Pipe: bytes asked for
    uint32_t value = 0;                // Pause: ms; Pipe: time-out
    uint32_t pipe = 0;                 // Pipe
};

class FakeLink : public instrument::InstrumentLink {
public:
    // What send_command answers; -1 means "the payload length".
    int send_answer = -1;
    // Replies to read_reply, in order; an empty queue answers 0 bytes.
    std::deque<std::vector<uint8_t>> replies;
    // Answers to pipe_read, in order; an empty queue answers error 0x0D.
    struct PipeAnswer {
        uint32_t error = 0;
        std::vector<uint8_t> bytes;
    };
    std::deque<PipeAnswer> pipe_answers;
    std::vector<LinkEvent> events;

    int send_command(instrument::CommandHeader header, const uint8_t* payload,
                     uint16_t length) override {
        header.length = length;
        LinkEvent e{LinkEvent::Send, header, {}, length, 0, 0};
        if (payload) e.payload.assign(payload, payload + length);
        events.push_back(e);
        return send_answer < 0 ? length : send_answer;
    }
    int read_reply(uint8_t* buffer, uint32_t size) override {
        events.push_back({LinkEvent::Reply, {}, {}, size, 0, 0});
        if (replies.empty()) return 0;
        std::vector<uint8_t> r = std::move(replies.front());
        replies.pop_front();
        const auto n = std::min<std::size_t>(r.size(), size);
        std::copy_n(r.begin(), n, buffer);
        return static_cast<int>(n);
    }
    instrument::PipeResult pipe_read(uint32_t pipe, bool read, uint32_t timeout_ms,
                                     const instrument::CommandHeader* setup, uint8_t* buffer,
                                     uint32_t size, uint32_t) override {
        LinkEvent e{LinkEvent::Pipe,
                    setup ? *setup : instrument::CommandHeader{},
                    {},
                    size,
                    timeout_ms,
                    pipe};
        static_cast<void>(read);
        events.push_back(e);
        if (pipe_answers.empty()) return {0x0D, 0};
        PipeAnswer a = std::move(pipe_answers.front());
        pipe_answers.pop_front();
        const auto n = std::min<std::size_t>(a.bytes.size(), size);
        std::copy_n(a.bytes.begin(), n, buffer);
        return {a.error, static_cast<uint32_t>(n)};
    }
    void device_stop() override { events.push_back({LinkEvent::Stop, {}, {}, 0, 0, 0}); }
    void pause_ms(uint32_t ms) override { events.push_back({LinkEvent::Pause, {}, {}, 0, ms, 0}); }

    int count(LinkEvent::Kind kind) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [&](const LinkEvent& e) { return e.kind == kind; }));
    }
};

}  // namespace bench::testing
