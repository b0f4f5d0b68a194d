import { openDialog } from './shell';

export interface SelectedFile {
  path: string;
  name: string;
}

export function fileBaseName(path: string): string {
  const pieces = path.replace(/\\/g, '/').split('/');
  return pieces[pieces.length - 1]!;
}

export interface FileSelectionPanelProps {
  selectedFiles: SelectedFile[];
  disabled?: boolean;
  onFilesSelected(files: SelectedFile[]): void;
  onFileRemoved(path: string): void;
  onFilesCleared(): void;
}

export function FileSelectionPanel(props: FileSelectionPanelProps) {
  const { selectedFiles, disabled = false } = props;

  const selectFiles = async () => {
    try {
      const answer = await openDialog({ multiple: true, directory: false });
      if (answer === null) return;
      const paths = Array.isArray(answer) ? answer : [answer];
      props.onFilesSelected(paths.map((path) => ({ path, name: fileBaseName(path) })));
    } catch (failure) {
      console.error('[file-selection] could not select files:', failure);
    }
  };

  const count = selectedFiles.length;
  return (
    <section class="file-selection-panel">
      <div class="main-panel__header">
        <div>
          <h2>Files</h2>
          <p class="description">Select one or more files to transfer.</p>
        </div>
        <button type="button" class="file-selection-panel__select-button" disabled={disabled} onClick={selectFiles}>
          Select Files
        </button>
      </div>
      <div class="file-selection-panel__content">
        {count === 0 ? (
          <div class="file-selection-panel__empty">
            <p>No files selected</p>
            <span>Select files to prepare a transfer.</span>
          </div>
        ) : (
          <>
            <div class="file-selection-panel__summary">
              <span>{count === 1 ? '1 file selected' : `${count} files selected`}</span>
              <button
                type="button"
                class="file-selection-panel__clear"
                disabled={disabled}
                onClick={() => props.onFilesCleared()}
              >
                Clear
              </button>
            </div>
            <ul class="file-selection-panel__list">
              {selectedFiles.map((file) => (
                <li key={file.path} class="selected-file">
                  <div class="selected-file__details">
                    <span class="selected-file__icon" aria-hidden="true">
                      {'\u{1F4C4}'}
                    </span>
                    <span class="selected-file__name">{file.name}</span>
                  </div>
                  <button
                    type="button"
                    class="selected-file__remove"
                    aria-label={`Remove ${file.name}`}
                    disabled={disabled}
                    onClick={() => props.onFileRemoved(file.path)}
                  >
                    <span aria-hidden="true">{'\u00D7'}</span>
                  </button>
                </li>
              ))}
            </ul>
          </>
        )}
      </div>
    </section>
  );
}
