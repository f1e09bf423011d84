"""The environment under which a program finds the build's GStreamer
plugins. Starts nothing; the registry file it names is written by the first
program that loads plugins with it.
"""
import os


def plugin_env(build, plugins=("gst-omx", "gst-faac"), registry=None, base=None):
    """os.environ (or `base`) with the build's plugin directories on
    GST_PLUGIN_PATH and a registry of its own (by default the build's
    gst-registry.bin): the programs do not update an existing registry, so a
    shared one written with another path would hide plugins."""
    env = dict(os.environ if base is None else base)
    env["GST_PLUGIN_PATH"] = ":".join(os.path.join(build, "platform", plugin) for plugin in plugins)
    env["GST_REGISTRY"] = registry or os.path.join(build, "gst-registry.bin")
    return env


def audio_plugin_env(build):
    """The AAC encoder stand-in alone on the plugin path (the audio
    programs' tests and benchmark), with a registry in the directory that
    AUDIO_TEST_SCRATCH names (else /tmp): a shared one written with another
    path would hide other plugins from other tests."""
    return plugin_env(build, ("gst-faac",),
                      os.path.join(os.environ.get("AUDIO_TEST_SCRATCH", "/tmp"), "gst-registry.bin"))
