"""wendrel_utils: C++ extension modules for computer-vision training applications.

Modules: boxwright, maskwright, augmentation, recognition, classification, tallyscope,
utilities. Import each by its own name, e.g. ``from wendrel_utils import boxwright``.
"""
