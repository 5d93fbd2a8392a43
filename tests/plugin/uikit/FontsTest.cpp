// Text roles, the embedded faces, the look-and-feel and its default scope.
#include "tests/plugin/UiTestSupport.h"

#include "plugin/uikit/Fonts.h"
#include "plugin/prefs/UiLanguage.h"

namespace sonvale::ui {
namespace {

using test::UiTest;

// Checks that each text role resolves to the right size and embedded face, that the look-and-feel
// hands out those faces and draws controls with them, and that characters the embedded faces lack
// go to suitable installed ones. Faces are compared by pointer, drawn controls by sampling
// rendered pixels at 1x and 2x, and fallback choices by the family and style reported. The UI
// language is shared state that decides the fallback face, so a test that applies a tag puts it
// back with an empty one before it ends. The environment registered here is owned by googletest
// and set up before the first test runs.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new test::GuiEnvironment);

TEST_F(UiTest, RoleSizesAndFaces)
{
    // Holds the shared faces alive for the whole test, so the raw pointers in the table stay valid
    // and are the same objects the fonts refer to.
    juce::SharedResourcePointer<detail::UiFaces> faces;
    struct Case {
        int type; // past both ends too
        Weight asked;
        float size;
        juce::Typeface* face;
    };
    // Some roles follow the weight asked for, others fix their own: role 1 asked for Bold gets
    // bold, while role 0 asked for Bold still gets semi-bold. The values outside the range, 13 and
    // -1, both give 13 px in the weight asked for.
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
        const auto role = static_cast<TextRole>(c.type);
        const auto f = font(role, c.asked);
        EXPECT_FLOAT_EQ(f.getHeight(), c.size);
        // Pointer equality shows that the font uses the shared face itself, not a second typeface
        // that happens to have the same name.
        EXPECT_EQ(f.getTypefacePtr().get(), c.face);
        // The size is available without building a font, and the two answers have to agree for
        // every role in the table, the out-of-range ones included.
        EXPECT_FLOAT_EQ(typeSize(role), c.size);
    }
    EXPECT_EQ(faces->regular->getName(), "Outfit");
    EXPECT_EQ(faces->monoRegular->getName(), "JetBrains Mono");
}

TEST_F(UiTest, SpacingIsAKerningFactorAndMonoRolesDropIt)
{
    // JUCE takes extra kerning as a proportion of the font height, so a spacing in pixels is
    // divided by the role's size: 0.88 px at 11 px gives 0.08.
    EXPECT_NEAR(font(TextRole::Caption).getExtraKerningFactor(), 0.88f / 11.0f, 1e-6);
    EXPECT_NEAR(font(TextRole::ShareCode).getExtraKerningFactor(), 4.0f / 46.0f, 1e-6);
    EXPECT_NEAR(font(TextRole::Tag).getExtraKerningFactor(), 1.0f / 9.0f, 1e-6);
    EXPECT_EQ(font(TextRole::Label).getExtraKerningFactor(), 0.0f);
    // The role supplies only the size here. The face comes from the weight passed in, so this is
    // mono regular at 46 px although the role's own font is semi-bold, and the role's 4 px spacing
    // is gone.
    const auto m = monoFont(TextRole::ShareCode, Regular);
    EXPECT_FLOAT_EQ(m.getHeight(), 46.0f);
    EXPECT_EQ(m.getExtraKerningFactor(), 0.0f);
    EXPECT_EQ(m.getTypefacePtr().get(), mono(Regular).get());
    EXPECT_EQ(monoFont(static_cast<TextRole>(13), Bold).getHeight(), 13.0f);
    // There is no separate bold mono face, so a request for Bold shares the semi-bold one.
    EXPECT_EQ(mono(Bold).get(), mono(SemiBold).get());
}

TEST(LookAndFeel, DefaultNamesResolveToTheEmbeddedFaces)
{
    VoidLookAndFeel laf;
    // These are JUCE's placeholder names for its default fonts, not real families, so the
    // look-and-feel has to recognise them and put the embedded faces in their place.
    const auto sans = juce::Font::getDefaultSansSerifFontName();
    const auto monoName = juce::Font::getDefaultMonospacedFontName();
    EXPECT_EQ(laf.getTypefaceForFont(juce::Font(sans, 12.0f, juce::Font::plain)).get(), laf.faces->regular.get());
    EXPECT_EQ(laf.getTypefaceForFont(juce::Font(sans, 12.0f, juce::Font::bold)).get(), laf.faces->bold.get());
    // A semi-bold style arrives as text rather than as a flag, and both this spelling and the one
    // below must reach the same face.
    EXPECT_EQ(laf.getTypefaceForFont(juce::Font(sans, "Demibold", 12.0f)).get(), laf.faces->semiBold.get());
    EXPECT_EQ(laf.getTypefaceForFont(juce::Font(sans, "Semi Bold", 12.0f)).get(), laf.faces->semiBold.get());
    EXPECT_EQ(laf.getTypefaceForFont(juce::Font(monoName, 12.0f, juce::Font::plain)).get(),
              laf.faces->monoRegular.get());
    EXPECT_EQ(laf.getTypefaceForFont(juce::Font(monoName, 12.0f, juce::Font::bold)).get(),
              laf.faces->monoSemiBold.get());
    // Any other name keeps JUCE's own resolution.
    const auto other = laf.getTypefaceForFont(juce::Font("DejaVu Sans", 12.0f, juce::Font::plain));
    // Stops the test here on a null typeface, since the next line dereferences it.
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other->getName(), "Outfit");
}

TEST(LookAndFeel, ScopesInstallTheDefaultOnceAndTheLastRestoresJuces)
{
    // The counts and pointers below only make sense when no scope is alive yet, so one left open
    // elsewhere would stop the test here.
    ASSERT_EQ(DefaultLookAndFeelScope::liveCount(), 0);
    auto* const juces = &juce::LookAndFeel::getDefaultLookAndFeel();
    ASSERT_EQ(dynamic_cast<VoidLookAndFeel*>(juces), nullptr);
    // Both closing orders are tried because the first scope is the one that installs the default:
    // closing it first must not take the default away from the second. The second round also shows
    // that installing works again after a full teardown.
    for (bool firstClosesFirst : { true, false }) {
        SCOPED_TRACE(firstClosesFirst);
        auto first = std::make_unique<DefaultLookAndFeelScope>();
        auto* const installed = &juce::LookAndFeel::getDefaultLookAndFeel();
        EXPECT_NE(dynamic_cast<VoidLookAndFeel*>(installed), nullptr);
        auto second = std::make_unique<DefaultLookAndFeelScope>();
        EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), installed); // installed once, shared
        EXPECT_EQ(DefaultLookAndFeelScope::liveCount(), 2);
        (firstClosesFirst ? first : second).reset();
        // One scope is still open, so the shared object has to stay the default whichever of the
        // two was closed.
        EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), installed);
        (firstClosesFirst ? second : first).reset();
        EXPECT_EQ(DefaultLookAndFeelScope::liveCount(), 0);
        // The very object that was the default before must come back, not merely another one of
        // JUCE's type.
        EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), juces);
    }
}

TEST_F(UiTest, ComboBoxLabelAndDrawing)
{
    juce::ComboBox narrow;
    // 46 px is exactly the room kept beside the text, 14 on the left and 32 on the right, so the
    // label's width comes out as 0. At 120 px the same sum leaves 120 - 46 = 74.
    narrow.setSize(46, 30);
    narrow.addItem("One", 1);
    narrow.setSelectedId(1);
    juce::Label* label = nullptr;
    // The combo box gives no direct access to its text label, so it is looked up among the
    // children.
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
        // The label ends at 14 + 74 = 88, and x = 104 is the middle of the 32 px between there and
        // the right edge. Sample points are in unscaled coordinates at both scales.
        EXPECT_TRUE(test::near(test::at(image, scale, 104, 14), Pal::Ash, 20)); // the arrow
        EXPECT_TRUE(test::near(test::at(image, scale, 60, 3), Pal::Surface));
        EXPECT_TRUE(test::near(test::at(image, scale, 0, 0), Pal::Void, 10)); // outside the corner
        EXPECT_GT(test::countNear(image, scale, { 14, 6, 40, 18 }, Pal::Cream), 3); // the text
    }
}

TEST_F(UiTest, TextButtonOutlineOnlyWhenAsked)
{
    juce::TextButton plain("Go"), outlined("Go");
    // JUCE text buttons have no outline colour id of their own, so the combo box's is used.
    // Setting it on this one button is what asks for the outline.
    outlined.setColour(juce::ComboBox::outlineColourId, Pal::Heat);
    for (auto* b : { &plain, &outlined })
        b->setSize(80, 30);
    for (float scale : { 1.0f, 2.0f }) {
        const auto a = test::render(plain, scale), b = test::render(outlined, scale);
        EXPECT_TRUE(test::near(test::at(a, scale, 40, 2), Pal::Cream));
        EXPECT_TRUE(test::near(test::at(a, scale, 20, 15), Pal::Cream));
        // Half a pixel down lies on the outline itself. The wide tolerance leaves room for an edge
        // pixel blended with its neighbours.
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
        // The tick box is sized from the text, about 1.1 times 15 px. Counting starts 14 px to the
        // right of that width, which keeps the box out of the measured area.
        const int tick = juce::roundToInt(1.1f * 15.0f);
        EXPECT_GT(test::countNear(t, scale, { tick + 14, 20, 120, 20 }, Pal::Cream, 60), 10);
        EXPECT_EQ(test::countNear(t, scale, { tick + 14, 0, 120, 18 }, Pal::Cream, 60), 0); // one centred line
        toggle.setEnabled(false);
        const auto dim = test::render(toggle, scale);
        // The tolerance drops from 60 to 20 here, so that faded text no longer counts as Cream.
        EXPECT_EQ(test::countNear(dim, scale, { tick + 14, 20, 120, 20 }, Pal::Cream, 20), 0);
        // The same button is drawn again at the next scale, where the first checks expect it
        // enabled.
        toggle.setEnabled(true);

        const auto e = test::render(editor, scale);
        EXPECT_TRUE(test::near(test::at(e, scale, 80, 18), Pal::Surface));
        EXPECT_TRUE(test::near(test::at(e, scale, 80, 0.5f), Pal::Soot, 10));
        EXPECT_TRUE(test::near(test::at(e, scale, 0, 0), Pal::Void, 10)); // the rounded corner
    }
}

TEST_F(UiTest, TranslatedTextsHaveGlyphsThroughTheFallback)
{
    const juce::String samples[] = {
        juce::CharPointer_UTF8("\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0"),          // Ошибка
        juce::CharPointer_UTF8("\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc\xe6\x8e\xa5\xe7\xb6\x9a"), // エラー接続
        juce::CharPointer_UTF8("\xe8\xbf\x9e\xe6\x8e\xa5\xe9\x94\x99\xe8\xaf\xaf"),          // 连接错误
        juce::CharPointer_UTF8("\xec\x98\xa4\xeb\xa5\x98"),                                  // 오류
    };
    for (const auto& text : samples)
        for (auto t = text.getCharPointer(); !t.isEmpty();) {
            // Reads one whole character and steps past it, however many bytes it takes, so the
            // loop ends at the terminator.
            const auto c = t.getAndAdvance();
            EXPECT_TRUE(detail::hasGlyph(font(TextRole::Body), c)) << std::hex << static_cast<int>(c);
            EXPECT_TRUE(detail::hasGlyph(font(TextRole::Label, Bold), c)) << std::hex << static_cast<int>(c);
        }
    EXPECT_TRUE(detail::hasGlyph(font(TextRole::MonoSmall), 'A'));

    // Every translation of every shipped language, in the body and bold faces.
    for (const auto& tag : uilanguage::shippedTags()) {
        const auto lines = juce::StringArray::fromLines(uilanguage::translationText(tag));
        // An empty or missing translation would have no characters to test and would pass, so a
        // minimum number of lines is required first.
        ASSERT_GT(lines.size(), 10) << tag;
        juce::String missing;
        for (const auto& line : lines) {
            // Takes the translated half of a line: "Start" = "Los" gives Los. A line without the
            // separator gives an empty string and adds nothing to check.
            const auto value = line.fromFirstOccurrenceOf("\" = \"", false, false).upToLastOccurrenceOf("\"", false, false);
            for (auto t = value.getCharPointer(); !t.isEmpty();) {
                const auto c = t.getAndAdvance();
                // Missing characters are gathered instead of failing one by one, so a language
                // reports them together in a single message. Whitespace is skipped because it
                // needs no drawn glyph.
                if (!juce::CharacterFunctions::isWhitespace(c) && (!detail::hasGlyph(font(TextRole::Label), c) || !detail::hasGlyph(font(TextRole::Label, Bold), c)))
                    missing << juce::String::toHexString(static_cast<int>(c)) << " ";
            }
        }
        EXPECT_TRUE(missing.isEmpty()) << tag << ": " << missing;
    }
    EXPECT_FALSE(detail::hasGlyph(font(TextRole::Body), 0x0378)); // unassigned: no face draws it
}

// The outline bounds of one character as the font draws it (unit height).
juce::Rectangle<float> outlineBounds(const juce::Font& f, juce::juce_wchar c)
{
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    // Asks the typeface directly, so the font's height plays no part. A character that gives no
    // single glyph or no outline ends as an empty rectangle, whose zero height fails the callers'
    // checks.
    f.getTypefacePtr()->getGlyphPositions(juce::String::charToString(c), glyphs, offsets);
    juce::Path path;
    if (glyphs.size() != 1 || !f.getTypefacePtr()->getOutlineForGlyph(glyphs[0], path))
        return {};
    return path.getBounds();
}

// Ink of a text drawn in Cream at 40 px.
int inkOf(const juce::Font& f, const juce::String& text)
{
    juce::Image image(juce::Image::ARGB, 400, 60, true);
    {
        // The graphics context lives in its own block so that drawing is finished before the
        // pixels are counted.
        juce::Graphics g(image);
        g.fillAll(Pal::Void);
        g.setColour(Pal::Cream);
        g.setFont(f.withHeight(40.0f));
        g.drawSingleLineText(text, 4, 44);
    }
    return test::countNear(image, 1.0f, image.getBounds(), Pal::Cream, 90);
}

// Which installed face draws a character, as fontconfig names it: by what
// the face covers, by the role's weight (semi-bold where the face has it)
// and, for Han, Cyrillic and Greek, by the UI language's region.
TEST_F(UiTest, FallbackFacesByScriptWeightAndRegion)
{
    struct Case {
        const char* language;
        juce::juce_wchar c;
        Weight weight;
        const char* family;
        const char* style;
    };
    const Case cases[] = {
        { "", 0x0416, Regular, "Noto Sans CJK JP", "Regular" }, // Ж
        { "", 0x0416, SemiBold, "Noto Sans CJK JP", "Bold" },   // no semi-bold: the next heavier
        { "", 0x03A9, Bold, "Noto Sans CJK JP", "Bold" },       // Ω
        { "", 0x05E9, Regular, "DejaVu Sans", "Book" },         // ש
        { "", 0x0915, Regular, "Noto Sans Devanagari", "Regular" },
        { "", 0x0915, SemiBold, "Noto Sans Devanagari", "Bold" },
        { "", 0x0E2A, Regular, "Noto Sans Thai", "Regular" },
        { "", 0x1780, Bold, "Noto Sans Khmer", "Bold" },
        { "", 0x1200, Regular, "Noto Sans Ethiopic", "Regular" },
        { "", 0x0710, Regular, "Noto Sans Syriac", "Regular" },
        { "", 0x76F4, Regular, "Noto Sans CJK JP", "Regular" }, // 直, Japanese forms by default
        { "ja", 0x76F4, Bold, "Noto Sans CJK JP", "Bold" },
        { "ko", 0xD55C, Regular, "Noto Sans CJK KR", "Regular" }, // 한
        { "zh-Hans", 0x76F4, Regular, "Noto Sans CJK SC", "Regular" },
        { "zh-Hans", 0x76F4, SemiBold, "Noto Sans CJK SC", "Bold" },
        { "zh-Hant", 0x76F4, Regular, "Noto Sans CJK TC", "Regular" },
        { "zh-Hant", 0x3002, Regular, "Noto Sans CJK TC", "Regular" }, // 。 from the CJK face, not a symbol face
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(juce::String(c.language) + " " + juce::String::toHexString(static_cast<int>(c.c)));
        // The tag has to be applied before the lookup, because the same character and weight give
        // different faces by language: 0x76F4 in Bold is the JP face under "ja", and in SemiBold
        // the SC face under "zh-Hans".
        uilanguage::applyTag(c.language);
        const auto choice = detail::faceFor(uiFont(14.0f, c.weight), c.c);
        EXPECT_EQ(choice.family, juce::String(c.family));
        EXPECT_EQ(choice.style, juce::String(c.style));
        // The choice must point at a real file, so this test needs the listed families installed
        // on the machine.
        EXPECT_TRUE(juce::File(choice.file).existsAsFile()) << choice.file;
    }
    uilanguage::applyTag({});
    // An empty path means no installed file is needed, while an index of -1 below means that no
    // face was found at all.
    EXPECT_TRUE(detail::faceFor(font(TextRole::Label), 'A').file.isEmpty()); // the embedded face
    EXPECT_EQ(detail::faceFor(font(TextRole::Label), 0x0378).index, -1);     // unassigned: nobody
    EXPECT_EQ(detail::faceFor(font(TextRole::Label), 0x200D).index, -1);     // a joiner is never drawn
}

TEST_F(UiTest, FallbackCapitalsMatchAndBoldRolesAreBoldInEveryScript)
{
    uilanguage::applyTag({});
    for (const auto weight : { Regular, SemiBold, Bold }) {
        SCOPED_TRACE(weight);
        const auto f = uiFont(40.0f, weight);
        const float latin = outlineBounds(f, 'H').getHeight();
        ASSERT_GT(latin, 0.0f);
        // The first two look like the Latin H, so their height should match it. The ratio may be
        // off by 3.5 percent: for an H of 0.70, between about 0.676 and 0.724.
        for (const juce::juce_wchar c : { 0x041D, 0x0397, 0x0416 }) // Н, Η, Ж
            EXPECT_NEAR(outlineBounds(f, c).getHeight() / latin, 1.0f, 0.035f) << std::hex << static_cast<int>(c);
    }
    const juce::String words[] = {
        juce::CharPointer_UTF8("\xd0\x9d\xd0\xb0\xd1\x87\xd0\xb0\xd1\x82\xd1\x8c"), // Начать
        juce::CharPointer_UTF8("\xe9\x85\x8d\xe4\xbf\xa1\xe3\x82\x92\xe9\x96\x8b\xe5\xa7\x8b"), // 配信を開始
        juce::CharPointer_UTF8("\xeb\xb0\xb0\xec\x86\xa1"), // 배송
        juce::CharPointer_UTF8("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"), // שלום
        "Start",
    };
    for (const auto& w : words) {
        SCOPED_TRACE(w);
        const int regular = inkOf(uiFont(40.0f, Regular), w);
        // A word drawn with almost no ink would make the ratios below meaningless, so it stops the
        // test.
        ASSERT_GT(regular, 50);
        // Bold must add at least a fifth and semi-bold a tenth: with 500 regular pixels, more than
        // 600 and more than 550. Multiplying before dividing keeps the integer arithmetic from
        // rounding the factor down to 1.
        EXPECT_GT(inkOf(uiFont(40.0f, Bold), w), regular * 6 / 5);
        EXPECT_GT(inkOf(uiFont(40.0f, SemiBold), w), regular * 11 / 10);
    }
}

TEST_F(UiTest, ChineseUisDrawChineseHanForms)
{
    // 骨 differs between the Japanese, Simplified and Traditional designs.
    const auto formIn = [](const char* tag) {
        // Applied before the font is made and its glyph looked up, so that both see the language
        // under test.
        uilanguage::applyTag(tag);
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        const auto f = font(TextRole::Label);
        f.getTypefacePtr()->getGlyphPositions(juce::String::charToString(0x9AA8), glyphs, offsets);
        juce::Path path;
        EXPECT_TRUE(glyphs.size() == 1 && f.getTypefacePtr()->getOutlineForGlyph(glyphs[0], path));
        // JUCE arrays return a default value for an index out of range, so a failed lookup reports
        // through the check above without reading past the end. The path is turned into text so
        // that outlines can be compared after the language has changed.
        return std::make_pair(glyphs[0], path.toString());
    };
    const auto ja = formIn("ja"), hans = formIn("zh-Hans"), hant = formIn("zh-Hant");
    uilanguage::applyTag({});
    EXPECT_NE(ja.first, hans.first); // apart in the renderer's glyph cache
    EXPECT_NE(ja.second, hans.second);
    EXPECT_NE(hans.second, hant.second);
}

} // namespace
} // namespace sonvale::ui
