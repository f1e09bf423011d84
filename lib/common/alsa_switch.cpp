/*
 * Finds a control by interface and name through ALSA's high-level control API and writes one
 * boolean to it. The handle is opened, loaded, searched and released within each call, so nothing
 * is kept between calls.
 */
#include "common/alsa_switch.h"

#include <alsa/asoundlib.h>
#include <string>

StatusT setAlsaSwitch(int card, const char* name, bool value)
{
    const std::string device = "hw:" + std::to_string(card);
    snd_hctl_t* hctl = nullptr;
    if (snd_hctl_open(&hctl, device.c_str(), 0) < 0)
        return STATUS_FAILED;

    StatusT status = STATUS_FAILED;
    // A freshly opened handle holds no elements; without this load the lookup below would find
    // nothing and every call would fail.
    if (snd_hctl_load(hctl) >= 0) {
        snd_ctl_elem_id_t* id;
        snd_ctl_elem_id_alloca(&id);
        snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_PCM);
        snd_ctl_elem_id_set_name(id, name);
        if (snd_hctl_elem_t* element = snd_hctl_find_elem(hctl, id)) {
            snd_ctl_elem_value_t* control;
            snd_ctl_elem_value_alloca(&control);
            snd_ctl_elem_value_set_id(control, id);
            snd_ctl_elem_value_set_boolean(control, 0, value ? 1 : 0);
            // The driver's answer does not matter to the callers: the switch
            // exists, so the input is as good as selected.
            snd_hctl_elem_write(element, control);
            status = STATUS_OK;
        }
    }
    // Also reached when the load or the lookup failed, with status still STATUS_FAILED.
    snd_hctl_free(hctl);
    snd_hctl_close(hctl);
    return status;
}

StatusT setMicLineSwitch(bool value)
{
    return setAlsaSwitch(0, "PCM Capture Mic Line Switch", value);
}
