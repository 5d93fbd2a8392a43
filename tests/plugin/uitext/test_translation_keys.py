"""Every text the plug-in's code translates has a translation in each of the
fifteen shipped translation files."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
CODE = ROOT / "plugin"
TRANSLATIONS = ROOT / "resources" / "translations"
LANGUAGES = ["de", "es", "fr", "id", "it", "ja", "ko", "nl", "pl", "pt-BR", "ru", "sv", "tr", "zh-Hans", "zh-Hant"]

LITERAL = r'"(?:[^"\\\n]|\\.)*"'
# TRANS("...") and translate("...") (juce::translate, LocalisedStrings::translate),
# with adjacent literals joined as the compiler joins them.
CALL = re.compile(r"\b(?:TRANS|translate)\s*\(\s*((?:" + LITERAL + r"\s*)+)")
ENTRY = re.compile(r'^"((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"\s*$')


def keys_in_code():
    keys = {}
    for path in sorted(CODE.rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        for match in CALL.finditer(path.read_text(encoding="utf-8")):
            key = "".join(part[1:-1] for part in re.findall(LITERAL, match.group(1)))
            keys.setdefault(key, f"{path.relative_to(ROOT)}")
    return keys


def entries(language):
    """The file's entries, key to translation, in their escaped source form."""
    found = {}
    for number, line in enumerate((TRANSLATIONS / f"{language}.txt").read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.startswith("//"):
            continue
        match = ENTRY.match(line)
        assert match, f"{language}.txt:{number} is not an entry: {line!r}"
        found[match.group(1)] = match.group(2)
    return found


def test_the_code_translates_texts():
    keys = keys_in_code()
    assert len(keys) >= 5, f"too few translated texts found, is the pattern still right? {sorted(keys)}"


def test_every_translated_text_is_in_every_file():
    keys = keys_in_code()
    missing = []
    for language in LANGUAGES:
        file_entries = entries(language)
        for key, where in keys.items():
            if not file_entries.get(key):
                missing.append(f"{language}.txt lacks {key!r} (used in {where})")
    assert not missing, "\n".join(missing)


def test_the_fifteen_files_are_the_shipped_ones():
    assert sorted(p.stem for p in TRANSLATIONS.glob("*.txt")) == sorted(LANGUAGES)
