// Announcements in the main view, from a signed feed held in the fetch's
// cache (a key pair made at test time; nothing is fetched): the info item in
// the title bar, important and critical ones as status notices, their sheet
// with or without a link button, and which of them stay dismissed.
#include "tests/plugin/TempHome.h"
#include "tests/plugin/online/FeedSigner.h"
#include "tests/plugin/UiTestSupport.h"
#include "plugin/PluginProcessor.h"
#include "plugin/online/AnnounceFetch.h"
#include "plugin/online/VersionCheck.h"
#include "plugin/session/SessionRegistry.h"
#include "plugin/sheets/AnnouncementSheet.h"
#include "plugin/editor/SonvaleEditor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>

namespace announce = sonvale::announce;
using nlohmann::json;

namespace {

// A UTC time `days` from now as the feed writes it.
std::string stamp(int days)
{
    const std::time_t t = std::time(nullptr) + days * 86400;
    std::tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

json itemFor(const std::string& id, const std::string& severity, const std::string& link = {})
{
    json j = { { "id", id },
               { "start", "2026-01-01T00:00:00Z" },
               { "end", "2036-01-01T00:00:00Z" },
               { "severity", severity },
               { "tier", "all" },
               { "targets", { { "plugin-mac", json::object() } } },
               { "text", { { "en", { { "title", "Title " + id }, { "body", "Body of " + id } } } } } };
    if (!link.empty()) {
        j["link"] = link;
        j["text"]["en"]["link_label"] = "Read more";
    }
    return j;
}

class AnnouncementView : public ::testing::Test {
protected:
    AnnouncementView()
    {
        const json items = json::array({ itemFor("i1", "info"), itemFor("w1", "important", "https://sonvale.net/news/w1"),
                                         itemFor("w2", "important", "https://apps.apple.com/app/id6470000222"), itemFor("c1", "critical") });
        const auto body = signer.envelope(feedtest::payload(1, stamp(-1), stamp(20), items));
        {
            std::ofstream out(cacheFile);
            out << json({ { "body", body }, { "heldRev", 0 }, { "lastAttemptMs", juce::Time::currentTimeMillis() } }).dump();
        }
        announce::fetch::TestOverrides o;
        o.address = "https://127.0.0.1:1/announcements";
        o.cacheFile = cacheFile;
        o.keys = { signer.entry() };
        announce::fetch::setTestOverrides(o);
        sonvale::update::TestOverrides u;
        u.address = "https://127.0.0.1:1/version";
        u.file = (home.path / "SonvaleUpdate.settings").string();
        u.version = "1.0.22";
        sonvale::update::setTestOverrides(u);
    }
    ~AnnouncementView() override
    {
        announce::fetch::shutdown();
        sonvale::update::shutdown();
        SessionRegistry::instance().resetForTesting();
    }
    static bool dismissed(const std::string& id)
    {
        const auto d = sonvale::update::dismissedAnnouncements();
        return std::find(d.begin(), d.end(), id) != d.end();
    }
    static const sonvale::status::Notice* noticeFor(SonvaleView& view, const juce::String& id)
    {
        for (const auto& n : view.statusArea.getArea().notices)
            if (n.announcementId == id)
                return &n;
        return nullptr;
    }
    static sonvale::ui::AnnouncementSheet* shownSheet(SonvaleView& view)
    {
        return view.currentSheet() != nullptr ? dynamic_cast<sonvale::ui::AnnouncementSheet*>(view.currentSheet()->getContent())
                                              : nullptr;
    }
    // Clicks the status notice of announcement `id`; its sheet, or null.
    static sonvale::ui::AnnouncementSheet* openFromStatus(SonvaleView& view, const juce::String& id)
    {
        const auto* notice = noticeFor(view, id);
        if (notice == nullptr)
            return nullptr;
        const auto copy = *notice;
        view.onStatusAction(copy);
        return shownSheet(view);
    }

    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    feedtest::Signer signer { "test-1" };
    std::string cacheFile = (home.path / "announcements.json").string();
};

} // namespace

TEST_F(AnnouncementView, InfoInTheTitleBarImportantAndCriticalAsNotices)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    view.tick();
    ASSERT_TRUE(view.noticeLine.isVisible());
    EXPECT_EQ(view.noticeLine.getButtonText(), "Title i1");
    const auto& notices = view.statusArea.getArea().notices;
    ASSERT_GE(notices.size(), 3u);
    const auto* critical = noticeFor(view, "c1");
    const auto* important = noticeFor(view, "w1");
    ASSERT_NE(critical, nullptr);
    ASSERT_NE(important, nullptr);
    EXPECT_TRUE(critical->pinned);
    EXPECT_EQ(critical->severity, sonvale::status::Error);
    EXPECT_FALSE(important->pinned);
    EXPECT_EQ(notices.front().announcementId, "c1"); // the most severe leads

    // The title bar's line opens the info item below the title bar.
    view.noticeLine.onClick();
    auto* sheet = shownSheet(view);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title.getText(), "Title i1");
    EXPECT_EQ(view.currentSheet()->boxBounds().getY(), view.noticeLine.getBottom() + 4);
    // Dismiss on the line moves on; the info item stays dismissed.
    view.closeSheet();
    view.noticeDismiss.onClick();
    EXPECT_TRUE(dismissed("i1"));
    EXPECT_FALSE(view.noticeLine.isVisible());
}

TEST_F(AnnouncementView, ClosingDismissesAllButCriticalAndOnlySiteLinksGetAButton)
{
    SonvaleProcessor p;
    SonvaleEditor editor(p);
    auto& view = *editor.getView();
    view.tick();

    // Critical: opened from the status area above it; closing keeps it.
    auto* sheet = openFromStatus(view, "c1");
    ASSERT_NE(sheet, nullptr);
    const auto box = view.currentSheet()->boxBounds();
    EXPECT_EQ(box.getBottom(), view.statusArea.getY() - 4);
    EXPECT_FALSE(view.getSeenTracker().isPending("c1"));
    view.currentSheet()->onDismiss();
    EXPECT_EQ(view.currentSheet(), nullptr);
    EXPECT_FALSE(dismissed("c1"));

    // Important with a link on the maker's site: a link button; Escape-like
    // dismissal dismisses it for good.
    sheet = openFromStatus(view, "w1");
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->linkButton.isVisible());
    view.currentSheet()->onDismiss();
    EXPECT_TRUE(dismissed("w1"));
    view.tick();
    EXPECT_EQ(noticeFor(view, "w1"), nullptr);

    // A link off the site (the App Store): no button, and Return does nothing.
    sheet = openFromStatus(view, "w2");
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->linkButton.isVisible());
    view.currentSheet()->onReturn();
    EXPECT_NE(view.currentSheet(), nullptr);
    EXPECT_FALSE(dismissed("w2"));
}

TEST_F(AnnouncementView, AnOpenedAnnouncementIsDismissedWhenTheViewCloses)
{
    SonvaleProcessor p;
    {
        SonvaleEditor editor(p);
        auto& view = *editor.getView();
        view.tick();
        ASSERT_NE(openFromStatus(view, "w2"), nullptr);
        EXPECT_FALSE(dismissed("w2"));
    }
    EXPECT_TRUE(dismissed("w2"));
    EXPECT_FALSE(dismissed("w1"));
    EXPECT_FALSE(dismissed("c1"));
}
