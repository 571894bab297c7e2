"""From a survey file of the QX-71's six readings along a profile to a
conductivity section. Run from the repository's root:

    PYTHONPATH=build/python /usr/bin/python3 python/examples/profile_to_section.py
"""
import qxem
import qxem.plot

survey = qxem.read_survey("python/examples/profile.csv")  # x, elevation, six ECa columns
models = qxem.invert(survey, layers=2, lateral=1.0)      # neighbours tied along the line
picture = qxem.plot.section(models, title="Two-layer inversion along the profile")
picture.savefig("doc/section.png", dpi=100)
