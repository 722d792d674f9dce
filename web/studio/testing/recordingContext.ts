// A 2D context that records what is drawn, for tests of the studio's painters.
// Text is measured as (font size × 0.5) per code point, so widths are exact
// and a test can aim at a width limit.

export interface DrawOp {
  op: string;
  args: unknown[];
  fillStyle: string;
  strokeStyle: string;
  font: string;
  textAlign: string;
  textBaseline: string;
  compositeOp: string;
}

interface State {
  fillStyle: string;
  strokeStyle: string;
  lineWidth: number;
  font: string;
  textAlign: CanvasTextAlign;
  textBaseline: CanvasTextBaseline;
  globalCompositeOperation: GlobalCompositeOperation;
}

export class RecordingContext {
  ops: DrawOp[] = [];
  fillStyle = '#000000';
  strokeStyle = '#000000';
  lineWidth = 1;
  font = '10px sans-serif';
  textAlign: CanvasTextAlign = 'start';
  textBaseline: CanvasTextBaseline = 'alphabetic';
  globalCompositeOperation: GlobalCompositeOperation = 'source-over';
  private stack: State[] = [];

  constructor(
    public readonly width = 1280,
    public readonly height = 720,
  ) {}

  private record(op: string, args: unknown[]): void {
    this.ops.push({
      op,
      args,
      fillStyle: this.fillStyle,
      strokeStyle: this.strokeStyle,
      font: this.font,
      textAlign: this.textAlign,
      textBaseline: this.textBaseline,
      compositeOp: this.globalCompositeOperation,
    });
  }

  state(): State {
    return {
      fillStyle: this.fillStyle,
      strokeStyle: this.strokeStyle,
      lineWidth: this.lineWidth,
      font: this.font,
      textAlign: this.textAlign,
      textBaseline: this.textBaseline,
      globalCompositeOperation: this.globalCompositeOperation,
    };
  }

  save(): void {
    this.stack.push(this.state());
    this.record('save', []);
  }

  restore(): void {
    const s = this.stack.pop();
    if (s) Object.assign(this, s);
    this.record('restore', []);
  }

  measureText(text: string): TextMetrics {
    const size = Number(/(\d+(?:\.\d+)?)px/.exec(this.font)?.[1] ?? 10);
    return { width: Array.from(text).length * size * 0.5 } as TextMetrics;
  }

  fillText(...args: unknown[]): void {
    this.record('fillText', args);
  }
  fillRect(...args: unknown[]): void {
    this.record('fillRect', args);
  }
  clearRect(...args: unknown[]): void {
    this.record('clearRect', args);
  }
  strokeRect(...args: unknown[]): void {
    this.record('strokeRect', args);
  }
  beginPath(): void {
    this.record('beginPath', []);
  }
  closePath(): void {
    this.record('closePath', []);
  }
  moveTo(...args: unknown[]): void {
    this.record('moveTo', args);
  }
  lineTo(...args: unknown[]): void {
    this.record('lineTo', args);
  }
  arc(...args: unknown[]): void {
    this.record('arc', args);
  }
  arcTo(...args: unknown[]): void {
    this.record('arcTo', args);
  }
  fill(): void {
    this.record('fill', []);
  }
  stroke(): void {
    this.record('stroke', []);
  }
  rect(...args: unknown[]): void {
    this.record('rect', args);
  }
  clip(): void {
    this.record('clip', []);
  }
  drawImage(...args: unknown[]): void {
    this.record('drawImage', args);
  }
  createImageData(w: number, h: number): ImageData {
    return { width: w, height: h, data: new Uint8ClampedArray(w * h * 4) } as unknown as ImageData;
  }
  putImageData(...args: unknown[]): void {
    this.record('putImageData', args);
  }
  getImageData(_x: number, _y: number, w: number, h: number): ImageData {
    return { width: w, height: h, data: new Uint8ClampedArray(w * h * 4) } as unknown as ImageData;
  }

  of(op: string): DrawOp[] {
    return this.ops.filter((o) => o.op === op);
  }

  texts(): string[] {
    return this.of('fillText').map((o) => o.args[0] as string);
  }

  textOp(text: string): DrawOp | undefined {
    return this.of('fillText').find((o) => o.args[0] === text);
  }

  asContext(): CanvasRenderingContext2D {
    return this as unknown as CanvasRenderingContext2D;
  }
}
