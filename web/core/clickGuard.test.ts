import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { guardClickSequences } from './clickGuard';

// A click as the host delivers it: `detail` numbers the clicks of one sequence.
function click(el: Element, detail: number): boolean {
  return el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, detail }));
}

function placeAt(el: Element, top: number): void {
  el.getBoundingClientRect = () => DOMRect.fromRect({ x: 10, y: top, width: 80, height: 24 });
}

describe('click sequences', () => {
  let remove: () => void;
  let acted: string[];

  function button(label: string, attrs: Record<string, string> = {}): HTMLButtonElement {
    const b = document.createElement('button');
    b.textContent = label;
    for (const [k, v] of Object.entries(attrs)) b.setAttribute(k, v);
    b.addEventListener('click', () => acted.push(label));
    document.body.append(b);
    return b;
  }

  beforeEach(() => {
    acted = [];
    remove = guardClickSequences(window);
  });
  afterEach(() => {
    remove();
    document.body.replaceChildren();
  });

  it('drops the second click on what the first one put in its place', () => {
    const stop = button('停止推流');
    stop.addEventListener('click', () => stop.replaceWith(button('开始推流')));
    click(stop, 1);
    click(document.querySelector('button')!, 2);
    expect(acted).toEqual(['停止推流']);
  });

  it('lets a toggle flip once for a double click, and keys and new clicks through', () => {
    const toggle = button('更多分析师');
    for (const detail of [1, 2, 3, 0, 1]) click(toggle, detail);
    expect(acted).toEqual(['更多分析师', '更多分析师', '更多分析师']);
  });

  it('keeps a dropped click from submitting a form, following a link or ticking a box', () => {
    const form = document.createElement('form');
    const submit = vi.fn((e: Event) => e.preventDefault());
    form.addEventListener('submit', submit);
    const send = document.createElement('button');
    send.type = 'submit';
    const box = document.createElement('input');
    box.type = 'checkbox';
    const link = document.createElement('a');
    link.href = '#moved';
    form.append(send, box, link);
    document.body.append(form);

    expect(click(send, 2)).toBe(false);
    expect(submit).not.toHaveBeenCalled();
    click(box, 1);
    click(box, 2);
    expect(box.checked).toBe(true);
    expect(click(link, 2)).toBe(false);
  });

  // A pager takes fast clicks, but only where the sequence began.
  it.each([
    ['the same pager, where it was', 'same', 0, ['下一页', '下一页', '下一页']],
    ['the same pager, moved under the pointer', 'same', 40, ['下一页']],
    ['another pager that came under the pointer', 'other', 0, ['下一页']],
  ] as const)('a repeatable control takes the later clicks on %s', (_case, which, shift, expected) => {
    const next = button('下一页', { 'data-repeat-clicks': '' });
    const other = button('上一页', { 'data-repeat-clicks': '' });
    placeAt(next, 100);
    placeAt(other, 100);
    click(next, 1);
    const second = which === 'same' ? next : other;
    placeAt(second, 100 + shift);
    click(second, 2);
    click(second, 3);
    expect(acted).toEqual(expected);
  });

  it('covers what is inside a repeatable control and stops when removed', () => {
    const next = button('下一页', { 'data-repeat-clicks': '' });
    const label = document.createElement('span');
    next.append(label);
    click(label, 1);
    click(label, 2);
    expect(acted).toEqual(['下一页', '下一页']);
    remove();
    const plain = button('保存');
    click(plain, 2);
    expect(acted).toEqual(['下一页', '下一页', '保存']);
    remove = () => {};
  });
});
