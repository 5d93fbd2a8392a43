// Text roles, the embedded faces, the look-and-feel and its default scope.
#include "UiTestSupport.h"

#include "plugin/ui/Fonts.h"
#include "plugin/ui/UiLanguage.h"

namespace sonvale::ui {
namespace {

using test::UiTest;

// Checks that a text role and asked weight lead to the right size, spacing and shared typeface
// object, and that the look-and-feel maps JUCE's default font names to the same embedded faces.
// Drawing tests render real widgets at two scales and sample pixels, while the last test walks
// sample and translated strings code point by code point through the fallback. The scope test
// depends on shared global state: no default scope may be alive when it starts. The environment is
// registered during static initialisation, before the tests run, and GoogleTest owns and deletes
// it.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new test::GuiEnvironment);

TEST_F(UiTest, RoleSizesAndFaces)
{
    // Holds the shared face set for the whole test, so the raw pointers in the table stay valid
    // and refer to the same objects that font() hands out.
    juce::SharedResourcePointer<detail::UiFaces> faces;
    struct Case {
        Type type;
        Weight asked;
        float size;
        juce::Typeface* face;
    };
    // Some roles fix their face whatever weight is asked: role 0 asks for Bold but gets semi-bold,
    // and role 5 asks for Regular but gets semi-bold. Types 13 and -1 come back at 13 px in the
    // asked weight, just as role 2 does here.
    const Case cases[] = {
        { 0, Bold, 11, faces->semiBold.get() },    { 1, Bold, 12, faces->bold.get() },
        { 2, Regular, 13, faces->regular.get() },  { 3, SemiBold, 14, faces->semiBold.get() },
        { 4, Regular, 15, faces->regular.get() },  { 5, Regular, 20, faces->semiBold.get() },
        { 6, Regular, 46, faces->monoSemiBold.get() }, { 7, Regular, 10, faces->monoRegular.get() },
        { 8, Bold, 9, faces->monoSemiBold.get() }, { 9, Regular, 9, faces->semiBold.get() },
        { 10, Regular, 24, faces->semiBold.get() }, { 11, Regular, 44, faces->monoSemiBold.get() },
        { 12, Regular, 18, faces->monoSemiBold.get() }, { 13, Bold, 13, faces->bold.get() },
        { -1, Regular, 13, faces->regular.get() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto f = font(c.type, c.asked);
        EXPECT_FLOAT_EQ(f.getHeight(), c.size);
        // Pointer identity is stricter than comparing names: it fails if an equal-looking typeface
        // was created separately.
        EXPECT_EQ(f.getTypefacePtr().get(), c.face);
        EXPECT_FLOAT_EQ(typeSize(c.type), c.size);
    }
    EXPECT_EQ(faces->regular->getName(), "Outfit");
    EXPECT_EQ(faces->monoRegular->getName(), "JetBrains Mono");
}

TEST_F(UiTest, SpacingIsAKerningFactorAndMonoRolesDropIt)
{
    // JUCE stores extra kerning as a fraction of the font height, so pixel spacing is divided by
    // the size: 0.88 px at 11 px gives 0.08.
    EXPECT_NEAR(font(0).getExtraKerningFactor(), 0.88f / 11.0f, 1e-6);
    EXPECT_NEAR(font(6).getExtraKerningFactor(), 4.0f / 46.0f, 1e-6);
    EXPECT_NEAR(font(9).getExtraKerningFactor(), 1.0f / 9.0f, 1e-6);
    EXPECT_EQ(font(2).getExtraKerningFactor(), 0.0f);
    // Only the size is taken from the role: font(6) is semi-bold with 4 px of spacing, yet
    // monoFont(6, Regular) is 46 px high, regular and unspaced.
    const auto m = monoFont(6, Regular);
    EXPECT_FLOAT_EQ(m.getHeight(), 46.0f);
    EXPECT_EQ(m.getExtraKerningFactor(), 0.0f);
    EXPECT_EQ(m.getTypefacePtr().get(), mono(Regular).get());
    EXPECT_EQ(monoFont(13, Bold).getHeight(), 13.0f);
    // The monospaced family has no separate bold, so both heavier weights share one face.
    EXPECT_EQ(mono(Bold).get(), mono(SemiBold).get());
}

TEST(LookAndFeel, DefaultNamesResolveToTheEmbeddedFaces)
{
    // The object is queried directly and not installed as the default, so this test leaves the
    // global look-and-feel alone.
    VoidLookAndFeel laf;
    const auto sans = juce::Font::getDefaultSansSerifFontName();
    const auto monoName = juce::Font::getDefaultMonospacedFontName();
    EXPECT_EQ(laf.getTypefaceForFont(juce::Font(sans, 12.0f, juce::Font::plain)).get(), laf.faces->regular.get());
    EXPECT_EQ(laf.getTypefaceForFont(juce::Font(sans, 12.0f, juce::Font::bold)).get(), laf.faces->bold.get());
    // Semi-bold can't be expressed with JUCE's plain and bold flags, so it arrives as a style
    // name; both spellings must reach the same face.
    EXPECT_EQ(laf.getTypefaceForFont(juce::Font(sans, "Demibold", 12.0f)).get(), laf.faces->semiBold.get());
    EXPECT_EQ(laf.getTypefaceForFont(juce::Font(sans, "Semi Bold", 12.0f)).get(), laf.faces->semiBold.get());
    EXPECT_EQ(laf.getTypefaceForFont(juce::Font(monoName, 12.0f, juce::Font::plain)).get(),
              laf.faces->monoRegular.get());
    EXPECT_EQ(laf.getTypefaceForFont(juce::Font(monoName, 12.0f, juce::Font::bold)).get(),
              laf.faces->monoSemiBold.get());
    // Any other name keeps JUCE's own resolution.
    const auto other = laf.getTypefaceForFont(juce::Font("DejaVu Sans", 12.0f, juce::Font::plain));
    // An assertion, because the next line dereferences the result. The check only needs some other
    // face than Outfit, so the named font need not be installed.
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other->getName(), "Outfit");
}

TEST(LookAndFeel, ScopesInstallTheDefaultOnceAndTheLastRestoresJuces)
{
    // A scope left alive elsewhere would already have replaced the default, and the pointer saved
    // below would then be the wrong one to compare with at the end.
    ASSERT_EQ(DefaultLookAndFeelScope::liveCount(), 0);
    auto* const juces = &juce::LookAndFeel::getDefaultLookAndFeel();
    ASSERT_EQ(dynamic_cast<VoidLookAndFeel*>(juces), nullptr);
    // Both closing orders are tried, because the installed object must belong to the group of
    // scopes and not to the first one. The second pass also shows that installing works again
    // after a full teardown.
    for (bool firstClosesFirst : { true, false }) {
        SCOPED_TRACE(firstClosesFirst);
        auto first = std::make_unique<DefaultLookAndFeelScope>();
        auto* const installed = &juce::LookAndFeel::getDefaultLookAndFeel();
        EXPECT_NE(dynamic_cast<VoidLookAndFeel*>(installed), nullptr);
        auto second = std::make_unique<DefaultLookAndFeelScope>();
        EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), installed); // installed once, shared
        EXPECT_EQ(DefaultLookAndFeelScope::liveCount(), 2);
        (firstClosesFirst ? first : second).reset();
        // One scope is still alive, so the default must not have changed yet, even when the scope
        // that installed it has gone.
        EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), installed);
        (firstClosesFirst ? second : first).reset();
        EXPECT_EQ(DefaultLookAndFeelScope::liveCount(), 0);
        EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), juces);
    }
}

TEST_F(UiTest, ComboBoxLabelAndDrawing)
{
    // The label starts 14 px in and leaves 32 px on the right for the arrow, 46 px in total. At
    // width 46 nothing is left for it; at width 120 it gets 120 - 46 = 74.
    juce::ComboBox narrow;
    narrow.setSize(46, 30);
    narrow.addItem("One", 1);
    narrow.setSelectedId(1);
    juce::Label* label = nullptr;
    // The combo box doesn't expose its label, so it is found among the children by type.
    for (auto* child : narrow.getChildren())
        if (auto* l = dynamic_cast<juce::Label*>(child))
            label = l;
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->getBounds(), juce::Rectangle<int>(14, 0, 0, 30));
    narrow.setSize(120, 30);
    EXPECT_EQ(label->getBounds(), juce::Rectangle<int>(14, 0, 74, 30));
    EXPECT_EQ(label->getFont().getTypefacePtr().get(), outfit(Regular).get());

    for (float scale : { 1.0f, 2.0f }) {
        SCOPED_TRACE(scale);
        const auto image = test::render(narrow, scale);
        // The sample lies 16 px from the right edge, beyond the label, which ends at 14 + 74 = 88.
        // The tolerance allows for smoothed edges.
        EXPECT_TRUE(test::near(test::at(image, scale, 104, 14), Pal::Ash, 20)); // the arrow
        EXPECT_TRUE(test::near(test::at(image, scale, 60, 3), Pal::Surface));
        EXPECT_TRUE(test::near(test::at(image, scale, 0, 0), Pal::Void, 10)); // outside the corner
        EXPECT_GT(test::countNear(image, scale, { 14, 6, 40, 18 }, Pal::Cream), 3); // the text
    }
}

TEST_F(UiTest, TextButtonOutlineOnlyWhenAsked)
{
    juce::TextButton plain("Go"), outlined("Go");
    // JUCE's TextButton has no outline colour id of its own, so the combo box id, set on the
    // button itself, is the request for an outline.
    outlined.setColour(juce::ComboBox::outlineColourId, Pal::Heat);
    for (auto* b : { &plain, &outlined })
        b->setSize(80, 30);
    for (float scale : { 1.0f, 2.0f }) {
        const auto a = test::render(plain, scale), b = test::render(outlined, scale);
        EXPECT_TRUE(test::near(test::at(a, scale, 40, 2), Pal::Cream));
        EXPECT_TRUE(test::near(test::at(a, scale, 20, 15), Pal::Cream));
        // Sampled half a pixel below the top edge, where a thin line blends with its surroundings;
        // hence the wide tolerance.
        EXPECT_TRUE(test::near(test::at(b, scale, 40, 0.5f), Pal::Heat, 60));
        EXPECT_GT(test::countNear(a, scale, { 25, 5, 30, 20 }, Pal::Void), 3); // dark text on Cream
    }
    EXPECT_EQ(plain.getLookAndFeel().getTextButtonFont(plain, 30).getTypefacePtr().get(), outfit(SemiBold).get());
}

TEST_F(UiTest, ToggleAndTextEditorDrawing)
{
    juce::ToggleButton toggle("Remember my choice");
    toggle.setColour(juce::ToggleButton::textColourId, Pal::Cream);
    toggle.setSize(220, 60); // a tall button keeps the 15 px text
    juce::TextEditor editor;
    editor.setSize(160, 36);
    for (float scale : { 1.0f, 2.0f }) {
        SCOPED_TRACE(scale);
        const auto t = test::render(toggle, scale);
        // Repeats the expected tick size, 1.1 times the 15 px text, so that the areas below start
        // past the tick and cover only text.
        const int tick = juce::roundToInt(1.1f * 15.0f);
        EXPECT_GT(test::countNear(t, scale, { tick + 14, 20, 120, 20 }, Pal::Cream, 60), 10);
        EXPECT_EQ(test::countNear(t, scale, { tick + 14, 0, 120, 18 }, Pal::Cream, 60), 0); // one centred line
        toggle.setEnabled(false);
        const auto dim = test::render(toggle, scale);
        // The tolerance is tighter than for the enabled text, so dimmed glyphs may stay visible
        // but must not reach full Cream. The toggle is enabled again afterwards for the next
        // scale.
        EXPECT_EQ(test::countNear(dim, scale, { tick + 14, 20, 120, 20 }, Pal::Cream, 20), 0);
        toggle.setEnabled(true);

        const auto e = test::render(editor, scale);
        EXPECT_TRUE(test::near(test::at(e, scale, 80, 18), Pal::Surface));
        EXPECT_TRUE(test::near(test::at(e, scale, 80, 0.5f), Pal::Soot, 10));
        EXPECT_TRUE(test::near(test::at(e, scale, 0, 0), Pal::Void, 10)); // the rounded corner
    }
}

TEST_F(UiTest, TranslatedTextsHaveGlyphsThroughTheFallback)
{
    // Written as escaped UTF-8 bytes, so the source file's encoding doesn't matter.
    // CharPointer_UTF8 is needed because JUCE's plain char constructor expects ASCII.
    const juce::String samples[] = {
        juce::CharPointer_UTF8("\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0"),          // Ошибка
        juce::CharPointer_UTF8("\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc\xe6\x8e\xa5\xe7\xb6\x9a"), // エラー接続
        juce::CharPointer_UTF8("\xe8\xbf\x9e\xe6\x8e\xa5\xe9\x94\x99\xe8\xaf\xaf"),          // 连接错误
        juce::CharPointer_UTF8("\xec\x98\xa4\xeb\xa5\x98"),                                  // 오류
    };
    for (const auto& text : samples)
        for (auto t = text.getCharPointer(); !t.isEmpty();) {
            // Reads one whole code point, however many bytes it takes, and is the only step that
            // moves the loop on.
            const auto c = t.getAndAdvance();
            EXPECT_TRUE(detail::hasGlyph(font(3), c)) << std::hex << static_cast<int>(c);
            EXPECT_TRUE(detail::hasGlyph(font(2, Bold), c)) << std::hex << static_cast<int>(c);
        }
    EXPECT_TRUE(detail::hasGlyph(font(7), 'A'));

    // Every translation of every shipped language, in the body and bold faces.
    for (const auto& tag : uilanguage::shippedTags()) {
        const auto lines = juce::StringArray::fromLines(uilanguage::translationText(tag));
        // Guards against an empty translation, which would otherwise pass with nothing checked.
        ASSERT_GT(lines.size(), 10) << tag;
        // Gathers the hex codes so that one failure lists all the gaps of a language.
        juce::String missing;
        for (const auto& line : lines) {
            // For the line "Close" = "Fermer" this first drops everything through the separator,
            // then the final quote, leaving Fermer. A line without the separator yields an empty
            // string and adds nothing.
            const auto value = line.fromFirstOccurrenceOf("\" = \"", false, false).upToLastOccurrenceOf("\"", false, false);
            for (auto t = value.getCharPointer(); !t.isEmpty();) {
                const auto c = t.getAndAdvance();
                // Whitespace needs no visible glyph and is skipped; any other character must exist
                // in both weights.
                if (!juce::CharacterFunctions::isWhitespace(c) && (!detail::hasGlyph(font(2), c) || !detail::hasGlyph(font(2, Bold), c)))
                    missing << juce::String::toHexString(static_cast<int>(c)) << " ";
            }
        }
        EXPECT_TRUE(missing.isEmpty()) << tag << ": " << missing;
    }
    // The counter-check: without a case that fails, a hasGlyph that always returned true would
    // pass everything above.
    EXPECT_FALSE(detail::hasGlyph(font(3), 0x0378)); // unassigned: no face draws it
}

} // namespace
} // namespace sonvale::ui
