import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CLOUD_WHIP_ENDPOINT,
  offerVideoCodec,
  orderCodecsH264First,
  parseWhipTarget,
  peerPhase,
  preferH264InSdp,
  resolveResourceUrl,
  startWhipPush,
  STUN_SERVERS,
  whipStatusText,
  type WhipStatus,
} from './whip';
import { FakeMediaStream, FakeTrack } from './mediaFakes';

const OFFER = [
  'v=0',
  'm=audio 9 UDP/TLS/RTP/SAVPF 111',
  'a=rtpmap:111 opus/48000/2',
  'm=video 9 UDP/TLS/RTP/SAVPF 96 97 102',
  'a=rtpmap:96 VP8/90000',
  'a=rtpmap:97 rtx/90000',
  'a=rtpmap:102 H264/90000',
  '',
].join('\r\n');

describe('WHIP text helpers', () => {
  it.each([
    [
      '  webrtc://push.example/live/s?txSecret=a  ',
      { url: CLOUD_WHIP_ENDPOINT, bearer: 'webrtc://push.example/live/s?txSecret=a' },
    ],
    ['rtmp://push.example/live', null],
    [null, null],
    ['WEBRTC://push.example/live', null],
  ])('parseWhipTarget(%j)', (text, want) => expect(parseWhipTarget(text)).toEqual(want));

  it('moves H.264 first on the video line only, keeping carriage returns', () => {
    const { sdp, hadH264 } = preferH264InSdp(OFFER);
    expect(hadH264).toBe(true);
    expect(sdp).toContain('m=video 9 UDP/TLS/RTP/SAVPF 102 96 97\r\n');
    expect(sdp).toContain('m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n');
    expect(offerVideoCodec(sdp)).toBe('h264');
    const noH264 = OFFER.replace('a=rtpmap:102 H264/90000', 'a=rtpmap:102 VP9/90000');
    expect(preferH264InSdp(noH264)).toEqual({ sdp: noH264, hadH264: false });
  });

  it.each([
    [OFFER, 'vp8'],
    ['v=0\r\nm=audio 9 RTP 111\r\n', 'unknown'],
    ['m=video 9 RTP 98\na=rtpmap:98 VP9/90000', 'unknown'],
  ])('offerVideoCodec %#', (sdp, codec) => expect(offerVideoCodec(sdp)).toBe(codec));

  it('orders codecs with H.264 first in their reported order', () => {
    expect(orderCodecsH264First(['video/VP8', 'video/H264', 'video/rtx', 'video/h264'])).toEqual({
      ordered: ['video/H264', 'video/h264', 'video/VP8', 'video/rtx'],
      hasH264: true,
    });
    expect(orderCodecsH264First(['video/VP8']).hasH264).toBe(false);
  });

  it.each([
    ['connected', 'disconnected', 'reconnecting'],
    ['connecting', 'failed', 'failed'],
    ['closed', 'failed', 'stopped'],
    ['connected', 'connected', 'live'],
    ['new', 'checking', 'connecting'],
  ])('peerPhase(%s, %s) = %s', (c, i, phase) => expect(peerPhase(c, i)).toBe(phase));

  it('adds the VP8 note except when stopped or failed', () => {
    expect(whipStatusText('live', 'vp8')).toBe(
      '推流中（WebRTC）（VP8 回落：SRS 转 RTMP 需 H264，无法转 RTMP）',
    );
    expect(whipStatusText('failed', 'vp8')).toBe('WebRTC 连接失败（请检查网络与 SRS 安全组后手动重试）');
    expect(whipStatusText('whatever', 'h264')).toBe('正在建立 WebRTC 连接…');
  });

  it('resolves the resource address against the WHIP address', () => {
    expect(resolveResourceUrl('/whip/res/1', 'http://127.0.0.1:1985/rtc/v1/whip/?app=live')).toBe(
      'http://127.0.0.1:1985/whip/res/1',
    );
    expect(resolveResourceUrl(null, 'http://a/')).toBeNull();
    expect(resolveResourceUrl('', 'http://a/')).toBeNull();
  });
});

class FakePeer extends EventTarget {
  static last: FakePeer;
  connectionState = 'new';
  iceConnectionState = 'new';
  closed = 0;
  transceivers: { what: unknown; init: unknown; sender: { params: RTCRtpSendParameters | null } }[] = [];
  localDescription: { sdp: string } | null = null;
  remote: unknown = null;
  constructor(public config: RTCConfiguration) {
    super();
    FakePeer.last = this;
  }
  addTransceiver(what: unknown, init: unknown) {
    const sender = {
      params: null as RTCRtpSendParameters | null,
      getParameters: () => ({ encodings: [] }) as unknown as RTCRtpSendParameters,
      setParameters(p: RTCRtpSendParameters) {
        this.params = p;
        return Promise.resolve();
      },
    };
    const tx = { what, init, sender };
    this.transceivers.push(tx);
    return tx;
  }
  async createOffer() {
    return { type: 'offer', sdp: OFFER };
  }
  async setLocalDescription(d: { sdp: string }) {
    this.localDescription = d;
  }
  async setRemoteDescription(d: unknown) {
    this.remote = d;
  }
  close() {
    this.closed++;
  }
  change(connection: string, ice: string) {
    this.connectionState = connection;
    this.iceConnectionState = ice;
    this.dispatchEvent(new Event('connectionstatechange'));
  }
}

describe('startWhipPush', () => {
  let fetchMock: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    vi.stubGlobal('RTCPeerConnection', FakePeer);
    fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
  });
  afterEach(() => vi.unstubAllGlobals());

  const videoOnly = () => new FakeMediaStream([new FakeTrack('video')]) as unknown as MediaStream;

  it('direct mode: offer with H.264 first and an audio section, bearer header, live once connected, one DELETE', async () => {
    fetchMock.mockResolvedValueOnce(
      new Response('answer-sdp', { status: 201, headers: { Location: '/res/9' } }),
    );
    fetchMock.mockResolvedValue(new Response(null, { status: 200 }));
    const statuses: WhipStatus[] = [];
    const handle = await startWhipPush(
      videoOnly(),
      'http://127.0.0.1:1985/rtc/v1/whip/',
      (s) => statuses.push(s),
      { urls: 'turn:t' },
      'key',
    );
    const pc = FakePeer.last;
    expect(pc.config.iceServers).toEqual([...STUN_SERVERS, { urls: 'turn:t' }]);
    expect(pc.transceivers[1].what).toBe('audio');
    expect(pc.transceivers[0].sender.params!.encodings[0].maxBitrate).toBe(1_500_000);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('http://127.0.0.1:1985/rtc/v1/whip/');
    expect(init.headers).toEqual({ 'Content-Type': 'application/sdp', Authorization: 'Bearer key' });
    expect(init.body).toContain('m=video 9 UDP/TLS/RTP/SAVPF 102 96 97');
    expect(pc.remote).toEqual({ type: 'answer', sdp: 'answer-sdp' });
    expect(statuses.at(-1)).toMatchObject({ phase: 'connecting', codec: 'h264' });

    vi.spyOn(Date, 'now').mockReturnValue(5000);
    pc.change('connected', 'connected');
    pc.change('connected', 'disconnected');
    pc.change('connected', 'connected');
    expect(statuses.slice(-3).map((s) => [s.phase, s.startedAt])).toEqual([
      ['live', 5000],
      ['reconnecting', 5000],
      ['live', 5000],
    ]);

    handle.stop();
    handle.stop();
    pc.change('closed', 'closed');
    expect(statuses.at(-1)!.phase).toBe('stopped');
    expect(statuses.filter((s) => s.phase === 'stopped')).toHaveLength(1);
    expect(fetchMock.mock.calls.slice(1)).toEqual([['http://127.0.0.1:1985/res/9', { method: 'DELETE' }]]);
  });

  it('proxy mode sends bearer and SDP as JSON and never DELETEs', async () => {
    fetchMock.mockResolvedValue(Response.json({ code: 0, data: { sdp: 'ans' } }));
    const handle = await startWhipPush(videoOnly(), 'http://agent/stream/whip', null, null, 'webrtc://x');
    const [, init] = fetchMock.mock.calls[0];
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(JSON.parse(init.body)).toMatchObject({ bearer: 'webrtc://x' });
    handle.stop();
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      'direct 403 empty',
      'http://ingest/whip',
      () => new Response('', { status: 403 }),
      'WHIP 握手失败 HTTP 403',
    ],
    [
      'direct 500 long body',
      'http://ingest/whip',
      () => new Response('x'.repeat(300), { status: 500 }),
      `WHIP 握手失败 HTTP 500：${'x'.repeat(200)}`,
    ],
    [
      'proxy code 1',
      'http://agent/stream/whip',
      () => Response.json({ code: 1, message: '签名无效' }),
      'WHIP 代理握手失败 HTTP 200：签名无效',
    ],
    [
      'proxy not JSON',
      'http://agent/stream/whip',
      () => new Response('<html>', { status: 502 }),
      'WHIP 代理握手失败 HTTP 502',
    ],
  ])('%s fails with the exact text and closes the peer', async (_c, url, reply, text) => {
    fetchMock.mockResolvedValue(reply());
    const err = await startWhipPush(videoOnly(), url).catch((e: Error) => e);
    expect((err as Error).message).toBe(text);
    expect(FakePeer.last.closed).toBe(1);
  });

  it('refuses without WebRTC or without a video track', async () => {
    await expect(
      startWhipPush(new FakeMediaStream([new FakeTrack('audio')]) as unknown as MediaStream, 'u'),
    ).rejects.toThrow('缺少视频轨，无法推流');
    vi.stubGlobal('RTCPeerConnection', undefined);
    await expect(startWhipPush(videoOnly(), 'u')).rejects.toThrow(
      '当前环境不支持 WebRTC（RTCPeerConnection）',
    );
  });
});
