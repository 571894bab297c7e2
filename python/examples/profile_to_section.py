"""From a survey file of the QX-71's six readings along a profile to a
conductivity section, written to section.png in the current directory (or
to the path given as the first argument):

    PYTHONPATH=build/python /usr/bin/python3 python/examples/profile_to_section.py

`make pictures` draws the README's picture, doc/section.png, with it.
"""
import pathlib
import sys

import qxem
import qxem.plot

here = pathlib.Path(__file__).resolve().parent
output = sys.argv[1] if len(sys.argv) > 1 else "section.png"

survey = qxem.read_survey(here / "profile.csv")       # x, elevation, six ECa columns
models = qxem.invert(survey, layers=2, lateral=1.0)  # neighbours tied along the line
picture = qxem.plot.section(models, title="Two-layer inversion along the profile")
picture.savefig(output, dpi=100)
