// SPDX-License-Identifier: MIT
// The pass phrase of a key in everything that others can read, the modes of what is written, and what names of others'
// making do to the log.
#include <algorithm>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

#include "field.h"
#include "numbered_put.h"
#include "raw_line.h"
#include "tools/receiver_stream.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

constexpr char kPhrase[] = "correct-horse.%s%n.battery";

/// What the process shows of itself to the machine.
std::string visible(pid_t pid) {
    const fs::path folder = "/proc/" + std::to_string(pid);
    return contents(folder / "cmdline") + contents(folder / "environ") + contents(folder / "comm");
}

/// Text that a reader takes as text: no control character but the line feed, and UTF-8 as a whole.
void expect_printable(const std::string& text, const std::string& what) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        ASSERT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f))
            << what << " has byte " << int{byte} << " after " << text.substr(i < 80 ? 0 : i - 80, 80);
    }
}

/// Neither the phrase to be seen nor a core file to be left.
void expect_discreet(pid_t pid, const std::string& phrase) {
    EXPECT_EQ(visible(pid).find(phrase), std::string::npos);
    const std::string limits = contents("/proc/" + std::to_string(pid) + "/limits");
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
}

TEST(Secrets, ThePassPhraseIsNowhereToBeSeen) {
    Field field(Carrier::kTls13);
    const TlsMaterial& tls = tls_material();
    const fs::path phrase_file = field.home() / "phrase";
    const auto set_phrase = [&](const std::string& phrase) {
        std::ofstream(phrase_file) << phrase << '\n';
        Child set =
            field.start({"--qmgr", kSender, "set", "qmgr", "--keypass-file", phrase_file.native(),
                         "KEYFILE=" + tls.encrypted_client.key_file, "CERTFILE=" + tls.encrypted_client.cert_file});
        const std::string seen = visible(set.pid());
        EXPECT_EQ(seen.find(phrase), std::string::npos);
        EXPECT_EQ(set.result(), 0);
        fs::remove(phrase_file);
    };
    const auto expect_hidden = [&](const std::string& phrase) {
        for (const char* file : {"log", "out", "journal"}) {
            EXPECT_EQ(contents(field.home() / file).find(phrase), std::string::npos) << file;
        }
    };
    Child listener = field.listen();
    // The right phrase, a wrong one, one for a key of nobody, and a file that is no key.
    set_phrase(kKeyPass);
    {
        Child worker = field.run_channel();
        field.put_one_of_each();
        field.await_arrived(3);
        expect_discreet(worker.pid(), kKeyPass);
        for (const char* command : {"show", "status"}) {
            EXPECT_EQ(field.start({"--qmgr", kSender, command}).result(), 0);
            EXPECT_EQ(field.start({"--qmgr", kSender, "--json", command}).result(), 0);
        }
        EXPECT_EQ(worker.result_under(SIGTERM), 0);
    }
    expect_hidden(kKeyPass);
    set_phrase(kPhrase);
    const std::string garbage = (field.home() / "garbage").native();
    std::ofstream(garbage) << "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n";
    field.set_channel({{"SHORTRTY", "0"}});
    for (const std::string& key : {tls.encrypted_client.key_file, tls.server.key_file, garbage, tls.ca_file}) {
        field.set_qmgr({{"KEYFILE", key}});
        Child worker = field.run_channel();
        EXPECT_EQ(worker.result(), 1) << key;
    }
    EXPECT_GE(field.logged("tcpclient init error[-1:"), 4U);
    EXPECT_GE(field.logged("********"), 5U);
    field.set_qmgr({{"KEYFILE", "/nonexistent/key"}});
    EXPECT_EQ(field.run_channel().result(), 1);
    expect_hidden(kPhrase);
    field.expect_all_delivered();
}

TEST(Secrets, TheListenersPassPhraseEither) {
    Field field(Carrier::kTls13);
    const TlsMaterial& tls = tls_material();
    const fs::path phrase_file = field.home() / "phrase";
    for (const bool right : {true, false}) {
        const std::string phrase = right ? kKeyPass : kPhrase;
        std::ofstream(phrase_file) << phrase << '\n';
        const fs::path port = field.home() / "own-port";
        Child listener = field.start({"--qmgr", kReceiver, "listen", "--address", "127.0.0.1", "--port", "0",
                                      "--port-file", port.native(), "--spool", (field.home() / "spool").native(),
                                      "--tls", "--cert", tls.encrypted_client.cert_file, "--key",
                                      tls.encrypted_client.key_file, "--key-pass-file", phrase_file.native()});
        if (right) {
            await("the listener", [&] { return fs::exists(port); });
            expect_discreet(listener.pid(), phrase);
            EXPECT_EQ(end_listener(listener), 0);
        } else {
            EXPECT_EQ(listener.result(), 1);
        }
        EXPECT_EQ(contents(field.home() / "out").find(phrase), std::string::npos);
    }
}

TEST(Secrets, WhatIsWrittenIsPrivateWhateverTheUmask) {
    Field field;
    field.set_prelude("umask 0; exec");
    const std::string home = (field.home() / "fresh").native();
    const std::string plugin = KVR_PLUGIN;
    const auto run = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"--home", home};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return field.start(all);
    };
    std::ofstream(field.home() / "attached") << "contents";
    EXPECT_EQ(run({"create", "EAST"}).result(), 0);
    EXPECT_EQ(run({"define", "queue", "TO.WEST"}).result(), 0);
    EXPECT_EQ(run({"define", "queue", "ORDERS"}).result(), 0);
    const fs::path port_file = field.home() / "fresh-port";
    Child listener = run({"listen", "--address", "127.0.0.1", "--port", "0", "--port-file", port_file.native(),
                          "--journal", home + "/journal"});
    await("the listener", [&] { return contents(port_file).find('\n') != std::string::npos; });
    const std::string port = std::to_string(std::stoi(contents(port_file)));
    EXPECT_EQ(run({"define", "channel", "EAST.WEST", "XMITQ=TO.WEST", "CONNAME=127.0.0.1(" + port + ")"}).result(), 0);
    EXPECT_EQ(
        run({"put", "TO.WEST", "data", "--dest", "ORDERS", "--attach", (field.home() / "attached").native()}).result(),
        0);
    Child worker = run({"run", "EAST.WEST", "--plugin", plugin});
    const auto store = Store::open(home + "/EAST");
    await("the message", [&] { return store->queue_info("ORDERS").depth == 1; });
    EXPECT_EQ(worker.result_under(SIGTERM), 0);
    EXPECT_EQ(run({"get", "ORDERS", "--out", home + "/got"}).result(), 0);
    int entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        struct stat info {};
        ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777U, S_ISDIR(info.st_mode) ? 0700U : 0600U) << entry.path();
        ++entries;
    }
    EXPECT_GE(entries, 15);
}

TEST(Secrets, NothingStartsOnAStoreThatOthersCanWrite) {
    Field field;
    const fs::path store = field.home() / kSender;
    for (const fs::path& path : {store, store / "store", store / "store" / "data.mdb", store / "queues"}) {
        fs::permissions(path, fs::perms::others_write, fs::perm_options::add);
        EXPECT_EQ(field.run_channel().result(), 1) << path;
        EXPECT_EQ(field.start({"--qmgr", kSender, "put", kXmitQueue, "x"}).result(), 1) << path;
        fs::permissions(path, fs::perms::others_write, fs::perm_options::remove);
    }
    const std::string out = contents(field.home() / "out");
    EXPECT_NE(out.find("others can write to " + store.native()), std::string::npos) << out;
    EXPECT_EQ(field.depth(), 0U);
}

// Escape sequences for terminals, line feeds that would forge a line, bytes that are no text.
TEST(Secrets, NamesOfOthersMakingStayOneLineOfText) {
    constexpr char kForged[] = "\n2026-01-01T00:00:00.000Z 1 FORGED\r\x1b[2J\x07\xff\x9b"
                               "31m";
    Field field;
    Child listener = field.listen();
    Child worker = field.run_channel();
    const std::string forged = kForged;
    // A file's name and a host's, at the sender.
    const fs::path file = field.home() / "files" / ("name" + forged);
    T_KAVRO_MD descriptor{};
    std::memcpy(descriptor.sMsgId, forged.data(), std::min(forged.size(), sizeof(descriptor.sMsgId)));
    const std::string data = xmit_header_for(forged.substr(0, 31));
    std::ofstream(file) << "contents";
    for (const std::string& path : {file.native(), file.native() + ".missing"}) {
        field.sender().put(kXmitQueue, OutgoingMessage{&descriptor, std::vector{path}, data});
    }
    field.await_drained();
    EXPECT_EQ(worker.result_under(SIGTERM), 0);
    try {
        field.set_channel({{"CONNAME", "host" + forged + "(1)"}, {"SHORTRTY", "0"}});
        EXPECT_EQ(field.run_channel().result(), 1);
    } catch (const Error&) {
        SUCCEED() << "refused at its definition";
    }
    // A channel's name, a queue's and a file's, at the receiver.
    {
        const RawLine refused(field.port());
        ASSERT_TRUE(refused.send(bind_frame(forged)));
        refused.await_end();
    }
    const RawLine line(field.port());
    ASSERT_TRUE(line.send(bind_frame("FORGER") +
                          message_with_files(forged.substr(0, 32), "m", {{"name" + forged, "contents"}})));
    await("the dead letters", [&] { return field.receiver().queue_info(kDeadQueue).depth >= 2; });
    for (const char* command : {"show", "status"}) {
        EXPECT_EQ(field.start({"--qmgr", kReceiver, command}).result(), 0);
    }
    for (const char* command : {"browse", "get"}) {
        EXPECT_EQ(field.start({"--qmgr", kReceiver, command, kDeadQueue}).result(), 0);
    }
    EXPECT_EQ(end_listener(listener), 0);
    for (const char* text : {"log", "out", "journal"}) {
        const std::string written = contents(field.home() / text);
        EXPECT_NE(written.find("FORGED"), std::string::npos) << text;
        EXPECT_EQ(written.find("\n2026-01-01T00"), std::string::npos) << text;
        expect_printable(written, text);
    }
}

} // namespace
} // namespace kvr::test
