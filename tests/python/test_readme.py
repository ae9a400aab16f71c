"""The README's Python example runs as it stands, on the bundled samples."""

import re
import shutil

from conftest import SAMPLES, SOURCE_DIR


def test_the_readme_example_runs(tmp_path, monkeypatch, capsys):
    readme = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    stereo = [p for p in SAMPLES if p.name == "tones.wdf"][0]
    shutil.copy(stereo, tmp_path / "song.wdf")
    (tmp_path / "archive").mkdir()
    for sample in SAMPLES:
        shutil.copy(sample, tmp_path / "archive" / sample.name)
    monkeypatch.chdir(tmp_path)
    exec(compile(example, "README.md", "exec"), {})
    printed = capsys.readouterr().out
    assert "samplerate: 44100 Hz" in printed
    for sample in SAMPLES:
        assert sample.name in printed
    import wdf
    assert wdf.info("quieter.wdf").frames >= wdf.info("song.wdf").frames
