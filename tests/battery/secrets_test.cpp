// SPDX-License-Identifier: MIT
// The pass phrase of a key in everything that others can read, the modes of what is written, links where files are
// expected, and what names of others' making do to what people read.
#include <algorithm>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "field.h"
#include "support/raw_line.h"
#include "support/receiver_stream.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

/// What the process shows of itself to the machine; and it leaves no core file.
std::string visible(const Child& child) {
    const fs::path folder = "/proc/" + std::to_string(child.pid());
    EXPECT_NE(contents(folder / "limits").find("Max core file size        0                    0"), std::string::npos);
    return contents(folder / "cmdline") + contents(folder / "environ");
}

// The right phrase, a wrong one with format characters, and one for a file that is no key; by sender and listener.
TEST(Secrets, ThePassPhraseIsNowhereToBeSeen) {
    Field field(Carrier::kTls13);
    const TlsIdentity& identity = tls_material().encrypted_client;
    const std::string garbage = (field.home() / "garbage").native();
    std::ofstream(garbage) << "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n";
    const std::string phrase_file = (field.home() / "phrase").native();
    std::string seen;
    Child listener = field.listen();
    field.set_channel({{"SHORTRTY", "0"}});
    const std::pair<std::string, std::string> cases[] = {
        {kKeyPass, identity.key_file}, {"horse.%s%n.battery", identity.key_file}, {"horse.%s%n.battery", garbage}};
    for (const auto& [phrase, key] : cases) {
        const bool right = phrase == kKeyPass;
        std::ofstream(phrase_file) << phrase << '\n';
        EXPECT_EQ(field
                      .start(kSender, {"set", "qmgr", "--keypass-file", phrase_file, "KEYFILE=" + key,
                                       "CERTFILE=" + identity.cert_file})
                      .result(),
                  0);
        Child worker = field.run_channel();
        await("the worker", [&] { return field.status() == "RUNING" || has_ended(worker); });
        seen += right ? visible(worker) : "";
        EXPECT_EQ(field.start(kSender, {"--json", "show", "qmgr"}).result(), 0);
        EXPECT_EQ(field.start(kSender, {"status"}).result(), 0);
        EXPECT_EQ(worker.result_under(SIGTERM), right ? 0 : 1);
        const fs::path port = field.home() / "own-port";
        Child other = field.start(kReceiver, {"listen", "--address", "127.0.0.1", "--port", "0", "--port-file",
                                              port.native(), "--tls", "--cert", identity.cert_file, "--key", key,
                                              "--key-pass-file", phrase_file});
        await("the listener", [&] { return fs::exists(port) || has_ended(other); });
        seen += right ? visible(other) : "";
        EXPECT_EQ(other.result_under(SIGTERM), right ? 0 : 1);
        fs::remove(port);
        seen += field.text("log") + field.text("out") + field.text("journal");
        EXPECT_EQ(seen.find(phrase), std::string::npos);
    }
    EXPECT_GE(field.count("log", "********"), 3U);
}

/// One of everything that a sender and a receiver write, in a home of its own.
void write_everything(Field& field, const std::string& home) {
    field.set_prelude("umask 0; exec");
    const auto run = [&](Words words) {
        words.insert(words.begin(), {"--home", home});
        return field.start(words);
    };
    const fs::path attached = field.home() / "attached";
    std::ofstream(attached) << "contents";
    EXPECT_EQ(run({"create", "EAST"}).result(), 0);
    EXPECT_EQ(run({"define", "queue", "TO.WEST"}).result(), 0);
    EXPECT_EQ(run({"define", "queue", "ORDERS"}).result(), 0);
    const fs::path port_file = home + "/port";
    Child listener = run({"listen", "--address", "127.0.0.1", "--port", "0", "--port-file", port_file.native(),
                          "--journal", home + "/journal"});
    await("the listener", [&] { return contents(port_file).find('\n') != std::string::npos; });
    const std::string port = std::to_string(std::stoi(contents(port_file)));
    EXPECT_EQ(run({"define", "channel", "EAST.WEST", "XMITQ=TO.WEST", "CONNAME=127.0.0.1(" + port + ")"}).result(), 0);
    EXPECT_EQ(run({"put", "TO.WEST", "data", "--dest", "ORDERS", "--attach", attached.native()}).result(), 0);
    Child worker = run({"run", "EAST.WEST", "--plugin", KVR_PLUGIN});
    EXPECT_EQ(run({"get", "ORDERS", "--wait", "30", "--out", home + "/got/"}).result(), 0);
    EXPECT_EQ(worker.result_under(SIGTERM), 0);
    EXPECT_EQ(listener.result_under(SIGTERM), 0);
}

// And below another user's folder it is that user's: root becomes the owner, and reads no files of its own as such.
TEST(Secrets, WhatIsWrittenIsPrivateToTheOwnerWhateverTheUmask) {
    constexpr uid_t kOwner = 54321;
    for (const uid_t owner : {::geteuid(), kOwner}) {
        if (owner == kOwner && ::geteuid() != 0) {
            GTEST_SKIP() << "for root alone";
        }
        Field field;
        const fs::path above = field.home() / "above";
        fs::create_directory(above);
        fs::permissions(field.home(), fs::perms(0711));
        ASSERT_EQ(::chown(above.c_str(), owner, owner), 0);
        const std::string home = (above / "home").native();
        write_everything(field, home);
        int entries = 0;
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            struct stat info {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777U, S_ISDIR(info.st_mode) ? 0700U : 0600U) << entry.path();
            EXPECT_EQ(info.st_uid, owner) << entry.path();
            ++entries;
        }
        EXPECT_GE(entries, 18);
        const std::string own = (field.home() / "attached").native();
        ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
        for (const Words& words :
             {Words{"put", "TO.WEST", "--data-file", own}, Words{"put", "TO.WEST", "x", "--attach", own},
              Words{"set", "qmgr", "CERTFILE=" + own}, Words{"set", "qmgr", "--keypass-file", own}}) {
            Words all{"--home", home};
            all.insert(all.end(), words.begin(), words.end());
            EXPECT_EQ(field.start(all).result(), owner == kOwner ? 1 : 0) << words.back();
        }
        EXPECT_EQ(field.count("out", "the owner of " + home + "/EAST") > 0, owner == kOwner);
    }
}

// What an owner, or whoever can write where a file is named, puts in a file's place.
TEST(Secrets, NoLinkIsFollowed) {
    Field field;
    const fs::path file = field.home() / "victim";
    const fs::path folder = field.home() / "victims";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    std::ofstream(file) << "precious";
    const fs::path sender = field.qmgr(kSender);
    const fs::path named = field.home() / "named";
    const Words run{"run", kChannel, "--plugin", KVR_PLUGIN};
    const Words listen{"listen", "--address", "127.0.0.1", "--port", "0"};
    const auto with = [&](Words words, const char* option) {
        words.insert(words.end(), {option, named.native()});
        return words;
    };
    field.set_channel({{"SHORTRTY", "0"}}); // a worker that is not refused ends by itself, with the same status
    struct Case {
        fs::path link;
        fs::path target;
        const char* qmgr;
        Words words;
    };
    std::vector<Case> cases{{sender / "run", folder, kSender, run},
                            {sender / "log", folder, kSender, run},
                            {sender / "log" / (std::string(kChannel) + ".log"), file, kSender, run},
                            {named, file, kSender, with(run, "--log")},
                            {field.qmgr(kReceiver) / "spool", folder, kReceiver, listen},
                            {named, file, kReceiver, with(listen, "--journal")}};
    for (const auto& entry : fs::directory_iterator(sender / "queues")) {
        if (entry.path().extension() == ".fifo") {
            cases.push_back({entry.path(), file, kSender, {"get", kXmitQueue, "--wait", "1"}});
        }
    }
    for (const auto& [link, target, qmgr, words] : cases) {
        fs::create_directories(link.parent_path());
        fs::permissions(link.parent_path(), fs::perms::owner_all);
        fs::remove_all(link);
        fs::create_symlink(target, link);
        EXPECT_EQ(field.start(qmgr, words).result(), 1) << link;
        EXPECT_TRUE(fs::is_symlink(link)) << link;
        fs::remove(link);
        EXPECT_TRUE(contents(file) == "precious" && fs::is_empty(folder)) << link;
    }
    // A port file takes the place of what has its name, and so does the file that it was before.
    for (const char* link : {"named", "named.new"}) {
        fs::remove(named);
        fs::create_symlink(file, field.home() / link);
        Child listener = field.start(kReceiver, with(listen, "--port-file"));
        await("the listener", [&] { return !fs::is_symlink(named) && fs::exists(named); });
        EXPECT_EQ(listener.result_under(SIGTERM), 0);
        EXPECT_EQ(contents(file), "precious") << link;
    }
}

// Escape sequences for terminals, line feeds that would forge a line, bytes that are no text, in the names of a
// channel, a queue and a file.
TEST(Secrets, NamesOfOthersMakingStayOneLineOfText) {
    const std::string forged = "\n2026-01-01T00 FORGED\r\x1b[2J\x07\xff\x9b"
                               "31m";
    Field field;
    Child listener = field.listen();
    const RawLine refused(field.port());
    ASSERT_TRUE(refused.send(bind_frame(forged)));
    refused.await_end();
    const RawLine line(field.port());
    ASSERT_TRUE(line.send(bind_frame("FORGER") +
                          message_with_files(forged.substr(0, 32), "m", {{"name" + forged, "contents"}})));
    await("the dead letter", [&] { return field.receiver().queue_info(kDeadQueue).depth == 1; });
    EXPECT_EQ(field.start(kReceiver, {"browse", kDeadQueue}).result(), 0);
    EXPECT_EQ(listener.result_under(SIGTERM), 0);
    for (const char* text : {"out", "journal"}) {
        const std::string written = field.text(text);
        EXPECT_NE(written.find("FORGED"), std::string::npos) << text;
        EXPECT_TRUE(written.find("\n2026-01-01T00") == std::string::npos &&
                    std::ranges::all_of(
                        written, [](unsigned char byte) { return byte == '\n' || (byte >= 0x20 && byte != 0x7f); }))
            << text;
    }
}

} // namespace
} // namespace kvr::test
