// SPDX-License-Identifier: GPL-2.0
/*
 * Capture driver of the programmable-logic audio block: the block writes
 * interleaved 24-bit samples of up to 12 channels by DMA into a ring buffer
 * and raises an interrupt once per period. One capture-only PCM, one mixer
 * switch selecting the mic/line input and the proc file "pl-info" that the
 * video pipeline reads to keep audio in step with video.
 */
#include <linux/dma-mapping.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/irq.h>
#include <linux/irqdomain.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/sizes.h>
#include <sound/control.h>
#include <sound/core.h>
#include <sound/info.h>
#include <sound/initval.h>
#include <sound/pcm.h>
#include <sound/pcm_params.h>

#include <veltra/compat.h>

static int pcm_debug = 1;
module_param(pcm_debug, int, 0644);
MODULE_PARM_DESC(pcm_debug, "enable debug messages for pcm");

// Index into both regs[] and reg_names[]. Registers up to r_last_required must be present;
// r_irq_ctrl comes after it and may be missing, which leaves its pointer NULL.
enum {
	r_audio_ctrl0 = 0,
	r_audio_ctrl4 = 1,
	r_audio_dma = 2,
	r_pdaudio_write0 = 3,
	r_last_required = 3,
	r_irq_ctrl = 4,
	r_end = 5,
};

// Resource names in the device tree, in the order of the enum above.
static const char *const reg_names[r_end] = {
	"audio_ctlr0",	   "audio_ctlr4", "audio_dma",
	"pd_audio_write0", "irq_ctrl",
};

#define CTRL0_DMA_ENABLE  BIT(15)
#define CTRL0_PAIRS_SHIFT 17
// One enable bit per stereo pair: six bits, hence at most 12 digital channels.
#define CTRL0_PAIRS_MASK  GENMASK(22, 17)
// The top four bits are the input status, decoded with STAT_LOCK and STAT_PAIRS after the shift.
#define CTRL0_STAT_SHIFT  28
#define CTRL4_MIC_LINE_ON 0x44
#define CTRL4_DISP_SHIFT  10
// These three masks split the word without overlap: bits 0 to 19 hold the frame count, bits 20 to
// 30 are kept as found, bit 31 is the enable.
#define IRQ_CTRL_PRESERVE 0x7ff00000
#define IRQ_CTRL_FRAMES	  0xfffff
#define IRQ_CTRL_ENABLE	  BIT(31)
#define STAT_LOCK	  BIT(3)
// Holds the number of pairs minus one, so 3 stands for eight channels.
#define STAT_PAIRS	  0x7

// Input status as hw_params found it; brosca_irq() compares the live registers against it and
// stops the stream on a difference.
struct pl_chan_stat {
	u8 chan_stat;
	u8 q_stat;
};

// State of one device, allocated in probe and freed in remove. ptr, delta and running are touched
// only with the stream lock held, since the interrupt handlers share them with the PCM callbacks.
struct brosca_local {
	int irq;
	void __iomem *regs[r_end];
	struct snd_card *card;
	struct snd_pcm *pcm;
	struct snd_pcm_substream *ss;
	// Bus address last read from the block's write pointer, not an offset into the buffer.
	u32 ptr;
	struct pl_chan_stat chan_stat;
	int running;
	// Bytes written between prev_ptr and ptr as of the last interrupt; shown in the proc file.
	u32 delta;
	u32 prev_ptr;
	bool mic_line_input_on;
};

// A sample takes 3 bytes, so 1024 frames are 6144 bytes with 2 channels and 36864 with 12, the two
// period limits. The largest buffer is 15 * 36864 = 552960 bytes.
static const struct snd_pcm_hardware snd_pl_hw_capture = {
	.info = SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID |
		SNDRV_PCM_INFO_INTERLEAVED | SNDRV_PCM_INFO_BLOCK_TRANSFER,
	.formats = SNDRV_PCM_FMTBIT_S24_3LE,
	.rates = SNDRV_PCM_RATE_48000,
	.rate_min = 48000,
	.rate_max = 48000,
	.channels_min = 2,
	.channels_max = 12,
	.buffer_bytes_max = 552960,
	.period_bytes_min = 6144,
	.period_bytes_max = 36864,
	.periods_min = 2,
	.periods_max = 15,
	.fifo_size = 0,
};

static void brosca_enable(struct brosca_local *lp,
			  struct snd_pcm_runtime *runtime)
{
	u32 v;

	// The period length in frames is programmed before DMA starts, so that the first interrupt
	// already comes after one period.
	if (lp->regs[r_irq_ctrl]) {
		v = readl(lp->regs[r_irq_ctrl]);
		writel((v & IRQ_CTRL_PRESERVE) |
			       (runtime->period_size & IRQ_CTRL_FRAMES) |
			       IRQ_CTRL_ENABLE,
		       lp->regs[r_irq_ctrl]);
	}
	v = readl(lp->regs[r_audio_ctrl0]);
	// DMA found running is only reported; the start goes ahead.
	if (v & CTRL0_DMA_ENABLE)
		pr_err("brosca: state-machine violation\n");
	writel(v | CTRL0_DMA_ENABLE, lp->regs[r_audio_ctrl0]);
}

static void brosca_disable(struct brosca_local *lp)
{
	u32 v = readl(lp->regs[r_audio_ctrl0]) & ~CTRL0_DMA_ENABLE;

	// Switches the interrupt off before the DMA, where the block has that register.
	if (lp->regs[r_irq_ctrl])
		writel(readl(lp->regs[r_irq_ctrl]) & ~IRQ_CTRL_ENABLE,
		       lp->regs[r_irq_ctrl]);
	writel(v, lp->regs[r_audio_ctrl0]);
}

static int snd_pl_pcm_capture_open(struct snd_pcm_substream *substream)
{
	struct brosca_local *lp = snd_pcm_substream_chip(substream);
	struct snd_pcm_runtime *runtime = substream->runtime;
	int ret;

	runtime->hw = snd_pl_hw_capture;
	// 768 is 3 * 256, so a buffer holds whole 3-byte samples and whole 256-byte units, in which
	// the block counts its size.
	ret = snd_pcm_hw_constraint_step(runtime, 0,
					 SNDRV_PCM_HW_PARAM_BUFFER_BYTES, 768);
	if (ret < 0)
		return ret;
	lp->ss = substream;
	return 0;
}

static int snd_pl_pcm_capture_close(struct snd_pcm_substream *substream)
{
	return 0;
}

static int snd_pl_pcm_hw_params(struct snd_pcm_substream *substream,
				struct snd_pcm_hw_params *params)
{
	struct brosca_local *lp = snd_pcm_substream_chip(substream);
	struct snd_pcm_runtime *runtime = substream->runtime;
	u32 addr = lower_32_bits(runtime->dma_addr);
	size_t bytes = runtime->dma_bytes;
	unsigned int channels, pairs;
	u32 ctrl0, ctrl4;
	int err;

	/*
	 * The block takes the buffer's address in 64 KiB units below 4 GiB
	 * and its size in 256-byte units in 16 bits.
	 */
	if (!IS_ALIGNED(runtime->dma_addr, SZ_64K) ||
	    runtime->dma_addr + bytes > SZ_4G || bytes / 256 > 0xffff) {
		dev_err(lp->card->dev,
			"DMA buffer %pad size 0x%zx out of the block's reach\n",
			&runtime->dma_addr, bytes);
		return -EINVAL;
	}

	channels = params_channels(params);
	// The mic/line input supplies two of the requested channels, and the rest are digital: 8
	// requested leave 6, or three pairs. max() keeps the unsigned subtraction from wrapping below
	// zero.
	if (lp->mic_line_input_on)
		channels = max(channels, 2U) - 2;
	pairs = channels / 2;

	writel(lp->mic_line_input_on ? CTRL4_MIC_LINE_ON : 0,
	       lp->regs[r_audio_ctrl4]);
	ctrl0 = readl(lp->regs[r_audio_ctrl0]);
	ctrl0 &= ~(CTRL0_PAIRS_MASK | CTRL0_DMA_ENABLE);
	// Sets the lowest bits, one per pair: three pairs give 0x7, placed in bits 17 to 19. DMA stays
	// off until the trigger starts it.
	ctrl0 |= (((1U << pairs) - 1) << CTRL0_PAIRS_SHIFT) & CTRL0_PAIRS_MASK;
	writel(ctrl0, lp->regs[r_audio_ctrl0]);

	WARN(bytes % 256, "dma_buf: size 0x%.8lx not multiple of 256",
	     (unsigned long)bytes);
	// Size in the upper half, address in the lower: 552960 bytes at 0x12340000 are 2160 units, or
	// 0x870, and give 0x08701234.
	writel((u32)((bytes / 256) << 16) | (addr >> 16),
	       lp->regs[r_audio_dma]);
	lp->prev_ptr = addr;

	// Both registers are read back after the setup, and the status found here becomes the
	// reference for the whole stream.
	ctrl0 = readl(lp->regs[r_audio_ctrl0]);
	ctrl4 = readl(lp->regs[r_audio_ctrl4]);
	lp->chan_stat.chan_stat = ctrl0 >> CTRL0_STAT_SHIFT;
	lp->chan_stat.q_stat = (ctrl4 >> CTRL4_DISP_SHIFT) & 0xff;

	// With mic/line alone no digital input has to be locked. Clearing q_stat also turns off the
	// dispersion check in brosca_irq().
	if (!channels) {
		if (lp->chan_stat.q_stat)
			dev_warn(lp->card->dev,
				 "Ignoring dispersion channels 0x%x with no digital channels requested\n",
				 lp->chan_stat.q_stat);
		lp->chan_stat.q_stat = 0;
		return 0;
	}

	// A status of 0xb means locked with (3 + 1) * 2 = 8 channels: a request for 8 passes, one for
	// 10 fails with -ERANGE. Without the lock bit the count is not looked at.
	if (!(lp->chan_stat.chan_stat & STAT_LOCK)) {
		pr_err("brosca: -ENOTCONN\n");
		err = -ENOTCONN;
	} else if (channels >
		   ((lp->chan_stat.chan_stat & STAT_PAIRS) + 1) * 2) {
		pr_err("brosca: -ERANGE\n");
		err = -ERANGE;
	} else {
		return 0;
	}
	dev_err(lp->card->dev,
		"%s: failed to see requested channels %d: err=%d\n", __func__,
		channels, err);
	return err;
}

static int snd_pl_pcm_hw_free(struct snd_pcm_substream *substream)
{
	return 0;
}

/* A new stream starts at the buffer's start, not where the last one ended. */
static int snd_pl_pcm_prepare(struct snd_pcm_substream *substream)
{
	struct brosca_local *lp = snd_pcm_substream_chip(substream);
	u32 addr = lower_32_bits(substream->runtime->dma_addr);

	// Unlike trigger and pointer, prepare is called without the stream lock, and the hard
	// interrupt handler writes ptr under it.
	snd_pcm_stream_lock_irq(substream);
	lp->ptr = addr;
	lp->prev_ptr = addr;
	lp->delta = 0;
	snd_pcm_stream_unlock_irq(substream);
	return 0;
}

/* called with the stream lock held */
static int snd_pl_pcm_trigger(struct snd_pcm_substream *substream, int cmd)
{
	struct brosca_local *lp = snd_pcm_substream_chip(substream);

	switch (cmd) {
	case SNDRV_PCM_TRIGGER_START:
	case SNDRV_PCM_TRIGGER_RESUME:
		lp->running = 1;
		brosca_enable(lp, substream->runtime);
		return 0;
	case SNDRV_PCM_TRIGGER_STOP:
	case SNDRV_PCM_TRIGGER_SUSPEND:
		// The threaded handler tests running under the same lock, so an interrupt that arrives
		// late reports no further period.
		brosca_disable(lp);
		lp->running = 0;
		return 0;
	default:
		return -EINVAL;
	}
}

/* called with the stream lock held */
static snd_pcm_uframes_t snd_pl_pcm_pointer(struct snd_pcm_substream *substream)
{
	struct brosca_local *lp = snd_pcm_substream_chip(substream);
	struct snd_pcm_runtime *runtime = substream->runtime;
	// Both are bus addresses; after prepare they are equal and the position is 0.
	u32 offset = lp->ptr - lower_32_bits(runtime->dma_addr);

	// The next interrupt measures delta from here. snd_pcm_period_elapsed() asks for the position,
	// so delta normally covers about one period.
	lp->prev_ptr = lp->ptr;
	// frame_bits is in bits, hence the 8: with 8 channels a frame has 192 bits, and an offset of
	// 6144 bytes is frame 256.
	return (u64)offset * 8 / runtime->frame_bits;
}

static const struct snd_pcm_ops snd_pl_pcm_capture_ops = {
	.open = snd_pl_pcm_capture_open,
	.close = snd_pl_pcm_capture_close,
	.ioctl = snd_pcm_lib_ioctl,
	.hw_params = snd_pl_pcm_hw_params,
	.hw_free = snd_pl_pcm_hw_free,
	.prepare = snd_pl_pcm_prepare,
	.trigger = snd_pl_pcm_trigger,
	.pointer = snd_pl_pcm_pointer,
};

static irqreturn_t brosca_hardirq(int irq, void *dev_id)
{
	struct brosca_local *lp = dev_id;
	unsigned long flags;

	// No stream has been opened yet, so there is no lock to take and nothing to report.
	if (!lp || !lp->ss)
		return IRQ_HANDLED;
	snd_pcm_stream_lock_irqsave(lp->ss, flags);
	// The position is taken in the hard handler, close to the interrupt itself; the thread may run
	// noticeably later.
	lp->ptr = readl(lp->regs[r_pdaudio_write0]);
	snd_pcm_stream_unlock_irqrestore(lp->ss, flags);
	return IRQ_WAKE_THREAD;
}

static irqreturn_t brosca_irq(int irq, void *dev_id)
{
	struct brosca_local *lp = dev_id;
	struct snd_pcm_substream *ss = lp ? lp->ss : NULL;
	struct snd_pcm_runtime *runtime;
	unsigned long flags;
	u32 status, disp;
	u8 recorded;

	if (!ss)
		return IRQ_HANDLED;
	snd_pcm_stream_lock_irqsave(ss, flags);
	runtime = ss->runtime;
	// The stream may have been stopped between the hard handler and this thread.
	if (!lp->running || !runtime) {
		snd_pcm_stream_unlock_irqrestore(ss, flags);
		return IRQ_HANDLED;
	}
	// Once the block has wrapped to the buffer's start the difference is negative, and adding the
	// size corrects it: from offset 540000 to 10000 in 552960 bytes gives 22960.
	lp->delta = lp->ptr - lp->prev_ptr;
	if (lp->ptr < lp->prev_ptr)
		lp->delta += runtime->dma_bytes;

	status = readl(lp->regs[r_audio_ctrl0]) >> CTRL0_STAT_SHIFT;
	disp = (readl(lp->regs[r_audio_ctrl4]) >> CTRL4_DISP_SHIFT) & 0xff;
	recorded = lp->chan_stat.chan_stat;

	if (status != recorded && (recorded & STAT_PAIRS)) {
		if ((status ^ recorded) & STAT_LOCK)
			pr_warn_ratelimited("brosca: digital channel lock lost: 0x%x expected 0x%x\n",
					    status, recorded);
		else
			pr_warn_ratelimited("brosca: digital channel count changed: 0x%x expected 0x%x\n",
					    status, recorded);
		// snd_pcm_stop_xrun() takes the stream lock itself, so it must be released first. The
		// application sees an overrun and has to prepare the stream again, or set it up anew if
		// the input has changed.
		snd_pcm_stream_unlock_irqrestore(ss, flags);
		snd_pcm_stop_xrun(ss);
		return IRQ_HANDLED;
	}
	// A q_stat of 0 means that no dispersion channels were recorded, and the check is skipped.
	if (lp->chan_stat.q_stat && lp->chan_stat.q_stat != disp) {
		pr_warn_ratelimited("brosca: dispersion channel lock changed: 0x%x expected: 0x%x\n",
				    disp, lp->chan_stat.q_stat);
		snd_pcm_stream_unlock_irqrestore(ss, flags);
		snd_pcm_stop_xrun(ss);
		return IRQ_HANDLED;
	}
	// snd_pcm_period_elapsed() also takes the stream lock and calls the pointer callback under it.
	snd_pcm_stream_unlock_irqrestore(ss, flags);
	snd_pcm_period_elapsed(ss);
	return IRQ_HANDLED;
}

static int snd_mic_line_input_ctrl_info(struct snd_kcontrol *kcontrol,
					struct snd_ctl_elem_info *uinfo)
{
	uinfo->type = SNDRV_CTL_ELEM_TYPE_BOOLEAN;
	uinfo->count = 1;
	uinfo->value.integer.min = 0;
	uinfo->value.integer.max = 1;
	return 0;
}

static int snd_mic_line_input_ctrl_get(struct snd_kcontrol *kcontrol,
				       struct snd_ctl_elem_value *ucontrol)
{
	struct brosca_local *lp = snd_kcontrol_chip(kcontrol);

	ucontrol->value.integer.value[0] = lp->mic_line_input_on;
	return 0;
}

static int snd_mic_line_input_ctrl_put(struct snd_kcontrol *kcontrol,
				       struct snd_ctl_elem_value *ucontrol)
{
	struct brosca_local *lp = snd_kcontrol_chip(kcontrol);
	bool on = ucontrol->value.integer.value[0] != 0;
	bool changed = on != lp->mic_line_input_on;

	// Only stored here; hw_params writes it to the block, so a running stream keeps its input.
	lp->mic_line_input_on = on;
	// A nonzero result makes the ALSA core tell listeners that the control has changed.
	return changed;
}

static const struct snd_kcontrol_new snd_mic_line_input_ctrl = {
	.iface = SNDRV_CTL_ELEM_IFACE_PCM,
	.name = "PCM Capture Mic Line Switch",
	.access = SNDRV_CTL_ELEM_ACCESS_READWRITE,
	.info = snd_mic_line_input_ctrl_info,
	.get = snd_mic_line_input_ctrl_get,
	.put = snd_mic_line_input_ctrl_put,
	.private_value = 0xffff,
};

/*
 * Holds a physical address, so the card's proc file is made readable by
 * root only; the video pipeline reads it as root.
 *
 * A close frees the runtime under the PCM's open_mutex, not under the
 * stream lock, so the read holds that mutex too, as the core's own proc
 * readers do.
 */
static void snd_pl_proc_read(struct snd_info_entry *entry,
			     struct snd_info_buffer *buffer)
{
	struct brosca_local *lp = entry->private_data;
	struct snd_pcm_substream *ss;
	struct snd_pcm_runtime *runtime;
	u32 addr = 0, size = 0, delta = 0, ptr = 0;
	unsigned long flags;
	bool have = false;

	mutex_lock(&lp->pcm->open_mutex);
	ss = lp->ss;
	if (!ss) {
		mutex_unlock(&lp->pcm->open_mutex);
		return;
	}
	snd_pcm_stream_lock_irqsave(ss, flags);
	runtime = ss->runtime;
	// The values are copied under the lock, so that the printed line shows one moment.
	if (runtime) {
		addr = lower_32_bits(runtime->dma_addr);
		size = runtime->dma_bytes;
		delta = lp->delta;
		ptr = lp->ptr;
		have = true;
	}
	snd_pcm_stream_unlock_irqrestore(ss, flags);
	mutex_unlock(&lp->pcm->open_mutex);
	// Printed without the locks, since the text buffer may have to grow, which can sleep. The
	// columns are buffer address, size in bytes, delta and write address.
	if (have)
		snd_iprintf(buffer, "0x%.8x %8u %8u 0x%.8x\n", addr, size,
			    delta, ptr);
}

// Resolves the node's first interrupt by hand: finds the controller's domain, maps the hardware
// number in it and gives the result the controller's generic chip. Errors are negative, and
// -EPROBE_DEFER asks for another probe later.
static int irq_get(struct device *dev)
{
	struct device_node *np = dev->of_node, *parent;
	struct irq_chip_generic *gc;
	struct irq_domain *domain;
	u32 phandle, cells, hwirq_words[2];
	unsigned int irq;
	int ret;

	// Read from the node itself, so a value inherited from a parent node does not count.
	if (of_property_read_u32(np, "interrupt-parent", &phandle)) {
		dev_err(dev, "No interrupt-parent node\n");
		return -ENODEV;
	}
	parent = of_find_node_by_phandle(phandle);
	if (!parent) {
		dev_err(dev, "No IRQ parent node\n");
		return -ENODEV;
	}
	domain = irq_find_matching_fwnode(of_fwnode_handle(parent),
					  DOMAIN_BUS_ANY);
	// The lookup by phandle took a reference, which is no longer needed once the domain is known.
	of_node_put(parent);
	/* The controller's driver has not bound yet. */
	if (!domain)
		return -EPROBE_DEFER;

	// hwirq_words has room for two cells, hence the upper limit. Only the first, the interrupt
	// number, is used.
	if (of_property_read_u32(np, "#interrupt-cells", &cells) || cells < 1 ||
	    cells > 2)
		return -EINVAL;
	ret = of_property_read_u32_array(np, "interrupts", hwirq_words, cells);
	if (ret)
		return ret;

	irq = irq_create_mapping(domain, hwirq_words[0]);
	if (!irq)
		return 0;
	dev_err(dev, "irq_create_mapping returns %d\n", irq);

	/* The controller's host data starts with its parent interrupt. */
	if (domain->host_data)
		irq_set_parent(irq, *(int *)domain->host_data);
	ret = irq_set_irq_type(irq, IRQ_TYPE_NONE);
	if (ret)
		dev_err(dev, "irq_set_irq_type returns error %d\n", ret);

	gc = irq_get_domain_generic_chip(domain, hwirq_words[0]);
	if (!gc) {
		pr_err("brosca: irq_get_domain_generic_chip failed!\n");
		// Undone here, because on an error the caller has no number with which to dispose of the
		// mapping.
		irq_dispose_mapping(irq);
		return -EINVAL;
	}
	irq_set_chip(irq, &gc->chip_types[0].chip);
	irq_set_chip_data(irq, gc);
	return irq;
}

static int brosca_map_regs(struct platform_device *pdev,
			   struct brosca_local *lp)
{
	struct resource *res;
	void __iomem *base;
	int i;

	for (i = 0; i < r_end; i++) {
		int err;

		res = platform_get_resource_byname(pdev, IORESOURCE_MEM,
						   reg_names[i]);
		if (!res) {
			dev_err(&pdev->dev,
				"device tree resource \"%s\" not defined\n",
				reg_names[i]);
			err = -ENODEV;
		} else {
			base = devm_ioremap_resource(&pdev->dev, res);
			if (!IS_ERR(base)) {
				lp->regs[i] = base;
				continue;
			}
			dev_err(&pdev->dev, "ioremap of %s failed!",
				reg_names[i]);
			err = -EIO;
		}
		// A missing optional register leaves a NULL in regs[], which brosca_enable() and
		// brosca_disable() test for. The mappings are managed by the device, so no error path
		// undoes them.
		if (i <= r_last_required)
			return err;
	}
	return 0;
}

static int snd_pl_pcm_create(struct brosca_local *lp)
{
	struct snd_pcm *pcm;
	int ret;

	// No playback and one capture substream.
	ret = snd_pcm_new(lp->card, "brosca PCM", 0, 0, 1, &pcm);
	if (ret < 0)
		return ret;
	snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_CAPTURE, &snd_pl_pcm_capture_ops);
	pcm->info_flags = 0;
	pcm->private_data = lp;
	strscpy(pcm->name, lp->card->shortname, sizeof(pcm->name));
	lp->pcm = pcm;
	return snd_pcm_add_chmap_ctls(pcm, SNDRV_PCM_STREAM_CAPTURE,
				      snd_pcm_std_chmaps, 12, 0, NULL);
}

static int brosca_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct snd_info_entry *entry;
	struct brosca_local *lp;
	struct snd_card *card;
	int ret;

	lp = kzalloc(sizeof(*lp), GFP_KERNEL);
	if (!lp)
		return -ENOMEM;
	platform_set_drvdata(pdev, lp);

	ret = brosca_map_regs(pdev, lp);
	if (ret)
		goto free_state;

	/* The block's DMA address register reaches the low 4 GiB only. */
	ret = dma_set_mask_and_coherent(dev, DMA_BIT_MASK(32));
	if (ret)
		goto free_state;

	ret = irq_get(dev);
	if (ret < 0) {
		dev_info(dev, "irq_get failed %d\n", ret);
		goto free_state;
	}
	lp->irq = ret;
	// The interrupt can fire from here on, before there is a card; the handlers then find no
	// substream and return. IRQF_ONESHOT keeps the line masked until the thread has finished.
	ret = request_threaded_irq(lp->irq, brosca_hardirq, brosca_irq,
				   IRQF_ONESHOT, "brosca", lp);
	if (ret) {
		dev_err(dev, "Could not allocate interrupt %d.\n", lp->irq);
		goto dispose_irq;
	}

	ret = snd_card_new(dev, SNDRV_DEFAULT_IDX1, SNDRV_DEFAULT_STR1,
			   THIS_MODULE, 0, &card);
	if (ret < 0) {
		dev_err(dev, "snd_card_new failed\n");
		goto free_irq;
	}
	lp->card = card;
	strscpy(card->driver, "brosca", sizeof(card->driver));
	strscpy(card->shortname, "pl", sizeof(card->shortname));
	snprintf(card->longname, sizeof(card->longname), "%s at %s irq %i",
		 card->shortname, "Sysreg", lp->irq);

	ret = snd_pl_pcm_create(lp);
	if (ret < 0) {
		dev_err(dev, "snd_pl_pcm_create failed\n");
		goto free_card;
	}
	// The card owns the control once it is added, and snd_ctl_add() frees it on failure.
	ret = snd_ctl_add(card, snd_ctl_new1(&snd_mic_line_input_ctrl, lp));
	if (ret < 0) {
		dev_err(dev, "snd add mic line input ctrl failed\n");
		goto free_card;
	}
	ret = veltra_set_managed_buffer_all(lp->pcm, SNDRV_DMA_TYPE_DEV_WC, dev,
					    262144, 1048576);
	if (ret < 0)
		goto free_card;

	entry = snd_info_create_card_entry(card, "pl-info", card->proc_root);
	// The proc file is optional: without it the card still registers and records.
	if (entry) {
		snd_info_set_text_ops(entry, lp, snd_pl_proc_read);
		entry->mode = S_IFREG | 0400;
	}

	// Comes last, because applications can open the device as soon as it is registered.
	ret = snd_card_register(card);
	if (ret < 0) {
		dev_err(dev, "%s: snd_card_register failed\n", "brosca");
		goto free_card;
	}
	return 0;

// The labels run into each other and undo the steps in reverse. Freeing the card also frees its
// PCM and control.
free_card:
	snd_card_free(card);
free_irq:
	free_irq(lp->irq, lp);
dispose_irq:
	irq_dispose_mapping(lp->irq);
free_state:
	platform_set_drvdata(pdev, NULL);
	kfree(lp);
	return ret;
}

static int brosca_remove(struct platform_device *pdev)
{
	struct brosca_local *lp = platform_get_drvdata(pdev);

	// Waits for running handlers to finish, so none can use the card or lp while they are freed
	// below.
	free_irq(lp->irq, lp);
	snd_card_free(lp->card);
	irq_dispose_mapping(lp->irq);
	kfree(lp);
	platform_set_drvdata(pdev, NULL);
	return 0;
}

static const struct of_device_id brosca_of_match[] = {
	{ .compatible = "veltra,brosca" }, {}
};
MODULE_DEVICE_TABLE(of, brosca_of_match);

static struct platform_driver brosca_driver = {
	.probe = brosca_probe,
	.remove = brosca_remove,
	.driver = {
		.name = "brosca",
		.of_match_table = brosca_of_match,
	},
};
module_platform_driver(brosca_driver);

MODULE_DESCRIPTION("brosca - loadable audio module");
MODULE_LICENSE("GPL");
